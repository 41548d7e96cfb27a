// Numbers and unlock codes as people write them, in scenario files and on romwrite-mkimage's
// command line. One reader for both, so that a value means the same thing in either place.
#ifndef VDEV_TEXT_FIELDS_H
#define VDEV_TEXT_FIELDS_H

#include "bootloader_model.h"

#include <string>

namespace vdev {

// Decimal ("4096") or hex with 0x ("0x1000"), nothing before or after it, at most `max`. A
// leading zero does not make a number octal: "010" is ten, as a person reading a scenario means.
bool parse_number(const std::string &text, unsigned long max, unsigned long &out);

// 32 hex digits, two per byte, first byte first.
bool parse_unlock_code(const std::string &text, UnlockCode &out);

}  // namespace vdev

#endif
