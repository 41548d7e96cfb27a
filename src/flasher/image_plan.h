// The firmware image's bytes: the header's decoding and the plan of block frames that carries a
// payload. Pure functions over bytes the caller owns: no I/O, no screen.
//
// An image is a 196-byte header followed by the payload, the flash contents, with no trailer and
// no length field. Header byte 0 is the format marker; bytes 44 to 59 are the unlock code.
#ifndef ROMWRITE_IMAGE_PLAN_H
#define ROMWRITE_IMAGE_PLAN_H

#include <stddef.h>
#include <stdint.h>

#include "boot.h"

enum {
    IMAGE_HEADER_SIZE = 196,
    IMAGE_FORMAT_MARKER = 1,
    IMAGE_UNLOCK_OFFSET = 44,
    IMAGE_UNLOCK_SIZE = 16,
    CHUNK_MAX = BOOT_BLOCK_DATA_MAX,  // payload bytes sent in one block frame
    BLOCK_UNIT = BOOT_BLOCK_UNIT,     // block lengths and addresses count in these
};

// The block address is 16 bits wide, in BLOCK_UNIT steps; every chunk but the last is full, so
// the last chunk that can be addressed is chunk 1040, at block 65,520 (1040 * 63 <= 0xFFFF <
// 1041 * 63).
// A larger payload would wrap round onto the start of the flash.
static const long long IMAGE_PAYLOAD_MAX =
    (long long)(BOOT_BLOCK_ADDRESS_MAX / (CHUNK_MAX / BLOCK_UNIT) + 1) * CHUNK_MAX;

// Decodes the header at the start of `image` (`len` bytes, the whole file as read). Returns
// IMAGE_HEADER_SIZE, where the payload starts, and points `unlock_code` at the IMAGE_UNLOCK_SIZE
// bytes of the unlock code inside `image`; -1 when `image` is too short to hold a header or holds
// another format.
int image_parse_header(const uint8_t *image, size_t len, const uint8_t **unlock_code);

// One block frame's worth of the payload, and the dot the operator sees for it.
struct image_chunk {
    size_t offset;         // payload offset of the chunk's first byte
    size_t data_len;       // payload bytes it carries, at most CHUNK_MAX
    size_t wire_len;       // bytes the block frame carries: data_len rounded up to BLOCK_UNITs
    size_t padding;        // zero bytes after the payload bytes: wire_len - data_len
    size_t block_address;  // offset / BLOCK_UNIT: within the 16-bit field for every chunk sent
};

// How many chunks, and so dots, a payload of `payload_len` bytes (at most IMAGE_PAYLOAD_MAX) is
// programmed in. Every chunk but the last is a full CHUNK_MAX. The last is the first that goes
// out shorter than CHUNK_MAX on the wire; a payload whose end rounds up to a full chunk (4,000
// bytes, 8,064 bytes, an empty one) ends with an empty chunk that sends no frame but gets its dot.
size_t image_chunk_count(size_t payload_len);

// The `index`th chunk (below image_chunk_count) of a payload of `payload_len` bytes. A chunk whose
// wire_len is 0 sends no frame.
struct image_chunk image_chunk_at(size_t payload_len, size_t index);

#endif
