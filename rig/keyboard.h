// A HID device that is not the bootloader: an ordinary USB boot keyboard made through /dev/uhid,
// for the scenarios that need other devices on the bus (the idle cost of discovery, the udev rule
// matching nothing else). Nobody serves it: the kernel's few LED reports wait unread in its queue.
#ifndef ROMWRITE_RIG_KEYBOARD_H
#define ROMWRITE_RIG_KEYBOARD_H

#include <cstdint>
#include <string>

namespace rig {

// Creates the keyboard; it lives as long as the returned descriptor stays open. -1 with `why`
// on failure.
int plug_keyboard(uint16_t vendor, uint16_t product, const std::string &name, std::string &why);

}  // namespace rig

#endif
