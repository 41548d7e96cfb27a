// The phases that tell the operator what the device holds.
#ifndef ROMWRITE_STATUS_H
#define ROMWRITE_STATUS_H

#include <stdint.h>

#include <hidapi.h>

#include "boot.h"
#include "outcome.h"

// The firmware version register reads this when the flash holds no firmware.
enum { FIRMWARE_VERSION_EMPTY = BOOT_FIRMWARE_VERSION_EMPTY };

// Bootloader and firmware version lines. PASS_OK or PASS_DEVICE_FAILED.
int report_versions(hid_device *dev);

// Asks the device for its CRC verdict and shows it in a green or red box. A wrong or missing
// verdict does not stop the pass: the operator sees the red box, and in programming mode the new
// version is still read.
void verify_crc(hid_device *dev);

// The red note that status mode changed nothing.
void print_status_note(void);

// The firmware version after programming, in a green box. PASS_OK or PASS_DEVICE_FAILED.
int report_new_version(hid_device *dev);

#endif
