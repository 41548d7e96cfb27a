// Frame building and reply reading: values in, bytes out, and back. No device is needed here.
#include "boot.h"

#include <string.h>

// The sum modulo 256 of `count` bytes, added up in byte lanes that each add modulo 256: their
// total modulo 256 is the sum of the bytes they were given. A block frame's checksum covers some
// 4 KiB; added up a byte at a time, it made building the frame cost thirty plain copies. Four
// independent sums, so that no addition waits for the one before. Written once for two vector
// widths, and inlined into each caller so that it is compiled for that caller's instructions.
template <typename byte_lanes>
static inline __attribute__((always_inline)) uint8_t add_up(const uint8_t *bytes, size_t count)
{
    const size_t width = sizeof(byte_lanes);
    byte_lanes sum0 = {0}, sum1 = {0}, sum2 = {0}, sum3 = {0};
    size_t i = 0;
    for (; i + 4 * width <= count; i += 4 * width) {
        byte_lanes v0, v1, v2, v3;
        memcpy(&v0, bytes + i, width);
        memcpy(&v1, bytes + i + width, width);
        memcpy(&v2, bytes + i + 2 * width, width);
        memcpy(&v3, bytes + i + 3 * width, width);
        sum0 += v0;
        sum1 += v1;
        sum2 += v2;
        sum3 += v3;
    }
    for (; i + width <= count; i += width) {
        byte_lanes v;
        memcpy(&v, bytes + i, width);
        sum0 += v;
    }
    byte_lanes lanes = sum0 + sum1 + sum2 + sum3;
    uint8_t sum = 0;
    for (size_t lane = 0; lane < width; lane++)
        sum = (uint8_t)(sum + lanes[lane]);
    for (; i < count; i++)
        sum = (uint8_t)(sum + bytes[i]);
    return sum;
}

typedef uint8_t lanes_16 __attribute__((vector_size(16)));

#if defined(__x86_64__)
// Every x86-64 processor has 16-byte vectors; most in use today also have 32-byte ones, which
// halve the work again.
typedef uint8_t lanes_32 __attribute__((vector_size(32)));

__attribute__((target("avx2"))) static uint8_t add_up_avx2(const uint8_t *bytes, size_t count)
{
    return add_up<lanes_32>(bytes, count);
}
#endif

static uint8_t sum_bytes(const uint8_t *bytes, size_t count)
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        return add_up_avx2(bytes, count);
#endif
    return add_up<lanes_16>(bytes, count);
}

static void put_le16(uint8_t *at, uint16_t value)
{
    at[0] = (uint8_t)(value & 0xFF);
    at[1] = (uint8_t)(value >> 8);
}

// The bytes after the frame are zeroed by put_data_and_trailer: zeroing the whole report first would
// write most of it twice.
static size_t put_header(uint8_t *report, uint8_t report_id, uint8_t direction, uint8_t reg,
                         uint16_t length)
{
    report[0] = report_id;
    report[1] = BOOT_FRAME_START_1;
    report[2] = BOOT_FRAME_START_2;
    report[BOOT_OFFSET_DIRECTION] = direction;
    report[BOOT_OFFSET_REGISTER] = reg;
    put_le16(report + BOOT_OFFSET_LENGTH, length);
    return BOOT_OFFSET_LENGTH + 2;
}

// Copies `len` bytes of `data` to `at` and closes the frame after them: the checksum over the
// direction byte onwards, the end mark, then zeros to the end of the report. The data is added
// up where it came from rather than where it was just written: reading the report back would
// wait on stores that have not yet reached the cache. Returns the frame's length.
static size_t put_data_and_trailer(uint8_t *report, size_t at, const uint8_t *data, size_t len)
{
    if (len > 0)
        memcpy(report + at, data, len);
    uint8_t sum = (uint8_t)(sum_bytes(report + BOOT_OFFSET_DIRECTION, at - BOOT_OFFSET_DIRECTION) +
                            sum_bytes(data, len));
    size_t end = at + len;
    report[end] = (uint8_t)(0xFF - sum);
    report[end + 1] = BOOT_FRAME_END;
    memset(report + end + 2, 0, BOOT_REPORT_SIZE - (end + 2));
    return end + 2;
}

size_t boot_build_command(uint8_t *report, uint8_t direction, uint8_t reg, const uint8_t *data,
                          size_t len)
{
    if (len > BOOT_COMMAND_DATA_MAX)
        return 0;
    size_t at = put_header(report, BOOT_REPORT_COMMAND, direction, reg, (uint16_t)len);
    return put_data_and_trailer(report, at, data, direction == BOOT_DIR_WRITE ? len : 0);
}

size_t boot_build_block(uint8_t *report, uint8_t reg, const uint8_t *data, size_t len,
                        uint16_t block_address)
{
    if (len > BOOT_BLOCK_DATA_MAX)
        return 0;
    // The length field counts the two address bytes as well as the data.
    size_t at = put_header(report, BOOT_REPORT_BLOCK, BOOT_DIR_WRITE, reg, (uint16_t)(len + 2));
    put_le16(report + at, block_address);
    return put_data_and_trailer(report, at + 2, data, len);
}

struct boot_reply boot_parse_reply(const uint8_t *report, size_t report_len)
{
    struct boot_reply reply = {0, 0, 0};
    if (report_len < BOOT_OFFSET_DATA)
        return reply;
    reply.reg = report[BOOT_OFFSET_REGISTER];
    reply.length = (uint16_t)(report[BOOT_OFFSET_LENGTH] | (report[BOOT_OFFSET_LENGTH + 1] << 8));
    reply.carried = report_len - BOOT_OFFSET_DATA;
    return reply;
}

int boot_reply_word(const uint8_t *report, size_t report_len, uint16_t *value)
{
    struct boot_reply reply = boot_parse_reply(report, report_len);
    if (reply.length != 2 || reply.carried < 2)
        return 0;
    *value = (uint16_t)(report[BOOT_OFFSET_DATA] | (report[BOOT_OFFSET_DATA + 1] << 8));
    return 2;
}

size_t boot_reply_count(const uint8_t *report, size_t report_len, uint8_t reg, size_t len)
{
    struct boot_reply reply = boot_parse_reply(report, report_len);
    if (reply.reg != reg)
        return 0;
    size_t count = len;
    if (reply.length < count)
        count = reply.length;
    if (reply.carried < count)
        count = reply.carried;
    return count;
}
