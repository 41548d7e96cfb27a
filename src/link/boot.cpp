// Register transactions: send one frame, and for reads poll the non-blocking handle for the reply.
#include "boot.h"

#include <string.h>

#include "system.h"

// Polls for the first non-empty input report. Returns its length, 0 when none came within the
// window, or hid_read's negative result. The buffer is zeroed before every read so that a short
// report can never be mistaken for the tail of an older one.
static int wait_for_reply(hid_device *dev, uint8_t *report)
{
    for (int poll = 0; poll < BOOT_POLL_LIMIT; poll++) {
        memset(report, 0, BOOT_REPORT_SIZE);
        int got = hid_read(dev, report, BOOT_REPORT_SIZE);
        if (got < 0)
            return got;
        // The pause follows the read that brought data too: the device is given the same
        // breathing space before the next request whatever the reply was.
        pause_ms(BOOT_POLL_PAUSE_MS);
        if (got > 0)
            return got;
    }
    return 0;
}

// Sends a read request for `len` bytes of `reg` and waits for the reply into `report`. A length
// the frame cannot carry is no answer: nothing is sent.
static int request(hid_device *dev, uint8_t reg, size_t len, uint8_t *report)
{
    if (boot_build_command(report, BOOT_DIR_READ, reg, nullptr, len) == 0)
        return 0;
    int sent = hid_write(dev, report, BOOT_REPORT_SIZE);
    if (sent < 0)
        return sent;
    return wait_for_reply(dev, report);
}

int boot_read_word(hid_device *dev, uint8_t reg, uint16_t *value)
{
    uint8_t report[BOOT_REPORT_SIZE];
    int got = request(dev, reg, 2, report);
    if (got <= 0)
        return got;
    return boot_reply_word(report, (size_t)got, value);
}

int boot_read_register(hid_device *dev, uint8_t reg, uint8_t *out, size_t len)
{
    uint8_t report[BOOT_REPORT_SIZE];
    int got = request(dev, reg, len, report);
    if (got <= 0)
        return got;
    size_t count = boot_reply_count(report, (size_t)got, reg, len);
    memcpy(out, report + BOOT_OFFSET_DATA, count);
    return (int)count;
}

int boot_write_register(hid_device *dev, uint8_t reg, const uint8_t *data, size_t len)
{
    uint8_t report[BOOT_REPORT_SIZE];
    if (boot_build_command(report, BOOT_DIR_WRITE, reg, data, len) == 0)
        return 0;
    return hid_write(dev, report, BOOT_REPORT_SIZE);
}

int boot_write_block(hid_device *dev, uint8_t reg, const uint8_t *data, size_t len,
                     uint16_t block_address)
{
    uint8_t report[BOOT_REPORT_SIZE];
    if (boot_build_block(report, reg, data, len, block_address) == 0)
        return 0;
    return hid_write(dev, report, BOOT_REPORT_SIZE);
}
