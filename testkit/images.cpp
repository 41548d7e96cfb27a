// Payloads and image files for the tests (images.h), made with the virtual device's own layout.
#include "images.h"

#include <algorithm>
#include <fstream>

#include "firmware_image.h"

namespace testkit {

Bytes seeded(size_t size, uint32_t seed)
{
    Bytes out = vdev::seeded_bytes(size, seed);
    // Setting the low bit makes every byte odd, so none is zero.
    for (auto &b : out)
        b |= 1;
    return out;
}

Bytes padded(const Bytes &payload, size_t from, size_t len)
{
    // The length rounds up to whole 64-byte units: 100 becomes 128, and 0 stays 0. `from + len`
    // must not exceed payload.size().
    size_t rounded = (len + 63) / 64 * 64;
    Bytes out(rounded, 0);
    std::copy(payload.begin() + static_cast<long>(from),
              payload.begin() + static_cast<long>(from + len), out.begin());
    return out;
}

Bytes firmware(uint16_t version, size_t total_size, uint32_t seed)
{
    return vdev::firmware_payload(version, total_size, seed);
}

Bytes image_file(const Bytes &payload, uint8_t marker)
{
    return vdev::make_image(payload, vdev::kDefaultUnlockCode, marker);
}

uint16_t payload_version(const Bytes &payload)
{
    // A payload with bytes 02 01 at offsets 8 and 9 gives 0x0102. A 9-byte payload gives 0xFFxx.
    unsigned lo = payload.size() > 8 ? payload[8] : 0xFF;
    unsigned hi = payload.size() > 9 ? payload[9] : 0xFF;
    return static_cast<uint16_t>(hi << 8 | lo);
}

bool write_file(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // The stream state covers both a failed open and a failed write.
    return static_cast<bool>(out);
}

}  // namespace testkit
