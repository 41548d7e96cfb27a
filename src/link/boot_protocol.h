// The bootloader's register protocol, carried in 4096-byte HID reports: its constants, and the
// frames and replies as pure functions over bytes the caller owns, the only code that builds or
// reads report bytes. Two kinds of frame go out. Command frames (report 1) read or write a
// register; block frames (report 2) carry flash data to BOOT_REG_FLASH_DATA. Replies come back in
// input reports.
//
// The standard library is all this needs: the virtual device, the rig and the image plan read it
// with no hidapi and no platform behind it. The transactions that carry these frames to a device
// are in boot.h.
#ifndef ROMWRITE_BOOT_PROTOCOL_H
#define ROMWRITE_BOOT_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

// Every report, out and in, is handled as one 4096-byte buffer with the report ID at offset 0.
enum { BOOT_REPORT_SIZE = 4096 };

enum {
    BOOT_REPORT_COMMAND = 0x01,  // register reads and writes
    BOOT_REPORT_BLOCK = 0x02,    // flash data
};

// The two bytes after the report ID that open every frame, and the byte that closes it.
enum {
    BOOT_FRAME_START_1 = 0x7F,
    BOOT_FRAME_START_2 = 0xA5,
    BOOT_FRAME_END = 0xFF,
};

enum {
    BOOT_DIR_WRITE = 0x00,
    BOOT_DIR_READ = 0x01,
};

enum {
    BOOT_REG_BOOTLOADER_VERSION = 0x00,
    BOOT_REG_FIRMWARE_VERSION = 0x02,
    BOOT_REG_UNLOCK = 0x80,
    BOOT_REG_FLASH_DATA = 0x81,
    BOOT_REG_CRC = 0x82,
};

// Frame layout: offsets shared by both kinds of frame and by replies.
enum {
    BOOT_OFFSET_DIRECTION = 3,
    BOOT_OFFSET_REGISTER = 4,
    BOOT_OFFSET_LENGTH = 5,  // 16-bit little-endian
    BOOT_OFFSET_DATA = 7,    // command frame data; reply data
    BOOT_OFFSET_BLOCK_ADDRESS =
        7,  // block frame: 16-bit little-endian, in units of BOOT_BLOCK_UNIT
    BOOT_OFFSET_BLOCK_DATA = 9,
};

// The length field's high byte is always sent as 0, so a command frame carries at most 255 bytes.
enum { BOOT_COMMAND_DATA_MAX = 255 };

// Flash data travels in multiples of 64 bytes, at most 63 units per block frame; a block's
// address counts in those units from the start of the flash.
enum {
    BOOT_BLOCK_UNIT = 64,
    BOOT_BLOCK_DATA_MAX = 4032,
    BOOT_BLOCK_ADDRESS_MAX = 0xFFFF,
};

// The firmware version register reads this when the flash holds no firmware.
enum { BOOT_FIRMWARE_VERSION_EMPTY = 0xFFFF };

// A reply is polled for at most BOOT_POLL_LIMIT times, with BOOT_POLL_PAUSE_MS after each read
// that did not fail: about half a second in all.
enum {
    BOOT_POLL_LIMIT = 50,
    BOOT_POLL_PAUSE_MS = 10,
};

// --- Frames: pure functions over caller-owned buffers, no I/O. ---

// Builds a command frame at the start of `report` (BOOT_REPORT_SIZE bytes), the rest of which
// comes out zero. For a read, `len` is the number of bytes requested and `data` is not used; for
// a write, `len` bytes of `data` follow (`data` may be null when `len` is 0). Returns the frame's
// length, end mark included, or 0 when `len` exceeds BOOT_COMMAND_DATA_MAX.
size_t boot_build_command(uint8_t *report, uint8_t direction, uint8_t reg, const uint8_t *data,
                          size_t len);

// Builds a block frame carrying `len` bytes of `data` at `block_address`, the rest of `report`
// zero. Returns the frame's length, or 0 when `len` exceeds BOOT_BLOCK_DATA_MAX.
size_t boot_build_block(uint8_t *report, uint8_t reg, const uint8_t *data, size_t len,
                        uint16_t block_address);

// What a reply says, read from an input report of `report_len` bytes. `carried` is how many data
// bytes the report really holds after the header, which may be fewer than its length field
// claims when the device sent a short report.
struct boot_reply {
    uint8_t reg;
    uint16_t length;
    size_t carried;
};

// Reads the echoed register and the length field. A report too short to hold them reads as
// register 0 and length 0.
struct boot_reply boot_parse_reply(const uint8_t *report, size_t report_len);

// What a reply to a word read yields: 2, with the value stored (data byte 0 low, byte 1 high),
// when its length field is 2 and the report carries both bytes; otherwise 0 and `value` is left
// alone. The echoed register is not compared: a version read takes the first two-byte reply
// whatever register it names, and a bootloader may rely on that.
int boot_reply_word(const uint8_t *report, size_t report_len, uint16_t *value);

// How many data bytes of a reply to a read of `len` bytes of `reg` are to be taken: the least of
// `len`, the length field and what the report carries; 0 when the reply echoes another register.
size_t boot_reply_count(const uint8_t *report, size_t report_len, uint8_t reg, size_t len);

#endif
