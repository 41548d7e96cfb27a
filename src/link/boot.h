// The bootloader link's transactions: the frames of boot_protocol.h sent to a device through
// hidapi, and its replies polled for. This is the only code that calls hid_write/hid_read.
//
// Every transaction returns an int: negative for a transport failure (hidapi's own result),
// 0 for no answer or no acceptable answer, positive for success (a byte count).
#ifndef ROMWRITE_BOOT_H
#define ROMWRITE_BOOT_H

#include <stddef.h>
#include <stdint.h>

#include <hidapi.h>

#include "boot_protocol.h"

// --- Transactions on an open, non-blocking device handle. ---

// Reads a 16-bit register. Returns 2 and stores the value (data byte 0 low, byte 1 high) when the
// first reply's length field is 2 and the report carries both bytes; 0 on no or another answer;
// the negative transport result when hid_write or hid_read fails. The register echo is ignored.
int boot_read_word(hid_device *dev, uint8_t reg, uint16_t *value);

// Reads up to `len` bytes of a register into `out`. Returns the number of bytes copied (at most
// `len`, the reply's length field and what the report carried); 0 when no reply comes or the first
// reply echoes another register; the negative transport result when hid_write or hid_read fails.
int boot_read_register(hid_device *dev, uint8_t reg, uint8_t *out, size_t len);

// Writes `len` bytes (`data` may be null when `len` is 0) to a register. No reply is awaited.
// Returns hid_write's result: the number of bytes written, or -1.
int boot_write_register(hid_device *dev, uint8_t reg, const uint8_t *data, size_t len);

// Sends one block of flash data. No acknowledgement is read. Returns hid_write's result.
int boot_write_block(hid_device *dev, uint8_t reg, const uint8_t *data, size_t len,
                     uint16_t block_address);

// Whether the handle gives the device's data, asked without sending the device anything: one read
// that waits for nothing. Negative when the read fails (hid_error(dev) says why), otherwise 0 or
// the length of a report nobody had asked for, which is dropped.
int boot_check_data_access(hid_device *dev);

#endif
