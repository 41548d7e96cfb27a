// Frame building and reply reading: values in, bytes out, and back. No device is needed here, and
// nothing but the standard library: the data goes in through the copy this processor runs fastest.
#include "boot_protocol.h"

#include <string.h>

#include "boot_copy_add.h"

static void put_le16(uint8_t *at, uint16_t value)
{
    at[0] = (uint8_t)(value & 0xFF);
    at[1] = (uint8_t)(value >> 8);
}

// The bytes after the frame are zeroed by put_data_and_trailer: zeroing the whole report first
// would write most of it twice.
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

// Copies `len` bytes of `data` to `at` with `variant` and closes the frame after them: the checksum
// over the direction byte onwards, the end mark, then zeros to the end of the report. Returns the
// frame's length.
static size_t put_data_and_trailer(boot_copy_add_fn variant, uint8_t *report, size_t at,
                                   const uint8_t *data, size_t len)
{
    uint8_t sum = 0;
    for (size_t i = BOOT_OFFSET_DIRECTION; i < at; i++)
        sum = (uint8_t)(sum + report[i]);
    if (len > 0)
        sum = (uint8_t)(sum + variant(report + at, data, len));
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
    return put_data_and_trailer(boot_copy_add_fastest(), report, at, data,
                                direction == BOOT_DIR_WRITE ? len : 0);
}

size_t boot_build_block(uint8_t *report, uint8_t reg, const uint8_t *data, size_t len,
                        uint16_t block_address)
{
    return boot_build_block_using(boot_copy_add_fastest(), report, reg, data, len, block_address);
}

size_t boot_build_block_using(boot_copy_add_fn variant, uint8_t *report, uint8_t reg,
                              const uint8_t *data, size_t len, uint16_t block_address)
{
    if (len > BOOT_BLOCK_DATA_MAX)
        return 0;
    // The length field counts the two address bytes as well as the data.
    size_t at = put_header(report, BOOT_REPORT_BLOCK, BOOT_DIR_WRITE, reg, (uint16_t)(len + 2));
    put_le16(report + at, block_address);
    return put_data_and_trailer(variant, report, at + 2, data, len);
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
