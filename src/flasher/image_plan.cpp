// The image header's decoding and the chunk plan.
#include "image_plan.h"

int image_parse_header(const uint8_t *image, size_t len, const uint8_t **unlock_code)
{
    if (len < IMAGE_HEADER_SIZE || image[0] != IMAGE_FORMAT_MARKER)
        return -1;
    *unlock_code = image + IMAGE_UNLOCK_OFFSET;
    return IMAGE_HEADER_SIZE;
}

static size_t round_to_units(size_t len)
{
    return (len + BLOCK_UNIT - 1) & ~(size_t)(BLOCK_UNIT - 1);
}

size_t image_chunk_count(size_t payload_len)
{
    size_t full = payload_len / CHUNK_MAX;
    // The rest goes out in one more chunk, which is the last unless it rounds up to a full one.
    return full + 1 + (round_to_units(payload_len % CHUNK_MAX) == CHUNK_MAX ? 1 : 0);
}

struct image_chunk image_chunk_at(size_t payload_len, size_t index)
{
    struct image_chunk chunk;
    chunk.offset = index * CHUNK_MAX;
    size_t left = chunk.offset < payload_len ? payload_len - chunk.offset : 0;
    chunk.data_len = left < CHUNK_MAX ? left : (size_t)CHUNK_MAX;
    chunk.wire_len = round_to_units(chunk.data_len);
    chunk.padding = chunk.wire_len - chunk.data_len;
    // Past the last address only an empty chunk can start, which sends nothing.
    chunk.block_address = chunk.offset / BLOCK_UNIT;
    return chunk;
}
