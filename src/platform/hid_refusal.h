// hidapi's word on a device it found but could not open. hid_open says only "no device"; whether
// a device of the identity is there but refused (permissions, or another program holding it) is
// in its error text, whose wording differs from one backend to the next. Each platform reads its
// own backend's wording in one place, and gives the operator advice that fits that platform.
#ifndef ROMWRITE_HID_REFUSAL_H
#define ROMWRITE_HID_REFUSAL_H

#include <stddef.h>
#include <wchar.h>

enum { HID_REFUSAL_TEXT_MAX = 256 };

// Reads hidapi's error after a failed hid_open(vendor, product, nullptr). Nonzero when a device
// of that identity was found but could not be opened; then `device` names the device as the
// operator can find it, worded to follow "The device" ("at /dev/hidraw3"), and `reason` says why,
// both HID_REFUSAL_TEXT_MAX wide characters, printable and terminated. Zero when no such device was there.
int hid_refusal_read(unsigned short vendor, unsigned short product, wchar_t *device,
                     wchar_t *reason);

// What the operator can do about a refused device: one sentence, ending in a full stop.
extern const char HID_REFUSAL_ADVICE[];

#endif
