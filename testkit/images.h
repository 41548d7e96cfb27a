// Image files and payloads for driving the program under test.
#ifndef ROMWRITE_TESTKIT_IMAGES_H
#define ROMWRITE_TESTKIT_IMAGES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

using Bytes = std::vector<uint8_t>;

// The virtual device's seeded bytes with the low bit set in each: no zero byte, so that padding
// mistakes cannot hide in them.
Bytes seeded(size_t size, uint32_t seed);

// `len` bytes of `payload` from `from`, padded with zeros to a multiple of 64 bytes: what the
// device stores of a chunk (at most 4032 bytes), or of a whole payload sent chunk after chunk.
Bytes padded(const Bytes &payload, size_t from, size_t len);

// A firmware payload the device accepts: descriptor with `version`, seeded body.
Bytes firmware(uint16_t version, size_t total_size, uint32_t seed = 7);

// An image file's bytes: 196-byte header (marker, default unlock code) and the payload.
Bytes image_file(const Bytes &payload, uint8_t marker = 1);

// The largest payload the device can address: its 16-bit block address counts 64-byte units and a
// full chunk is 63 of them, so the 1,041st chunk is the last to start within reach.
constexpr size_t kPayloadMax = 1041 * 4032;  // 4,197,312

// The firmware version word a payload puts where the device reads it, low byte first at offsets 8
// and 9; erased flash (0xFF) stands for the bytes a short payload lacks.
uint16_t payload_version(const Bytes &payload);

// Writes the file whole, replacing what was there; false when that fails.
bool write_file(const std::string &path, const Bytes &bytes);

}  // namespace testkit

#endif
