// An ordinary USB boot keyboard made through /dev/uhid, the HID device beside the bootloader
// that the rig's idle scenarios use (keyboard.h).
#include "keyboard.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace rig {

namespace {

// Modifier byte, reserved byte, six key codes in; five LEDs out.
const uint8_t kBootKeyboard[] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,              // generic desktop, keyboard, application
    0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,  // key codes E0..E7 (modifiers)
    0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,  //   8 bits in
    0x95, 0x01, 0x75, 0x08, 0x81, 0x01,              // reserved byte
    0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01,  // LEDs 1..5
    0x29, 0x05, 0x91, 0x02,                          //   5 bits out
    0x95, 0x01, 0x75, 0x03, 0x91, 0x01,              //   padding
    0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65,  // six key codes
    0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00,  //   in
    0xC0,
};

}  // namespace

int plug_keyboard(uint16_t vendor, uint16_t product, const std::string &name, std::string &why)
{
    int fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("cannot open /dev/uhid: ") + std::strerror(errno);
        return -1;
    }
    auto ev = std::make_unique<uhid_event>();
    std::memset(ev.get(), 0, sizeof *ev);
    ev->type = UHID_CREATE2;
    std::strncpy(reinterpret_cast<char *>(ev->u.create2.name), name.c_str(),
                 sizeof ev->u.create2.name - 1);
    std::strncpy(reinterpret_cast<char *>(ev->u.create2.phys), "romwrite-rig/keyboard",
                 sizeof ev->u.create2.phys - 1);
    ev->u.create2.rd_size = sizeof kBootKeyboard;
    ev->u.create2.bus = 0x03;  // USB
    ev->u.create2.vendor = vendor;
    ev->u.create2.product = product;
    std::memcpy(ev->u.create2.rd_data, kBootKeyboard, sizeof kBootKeyboard);
    if (write(fd, ev.get(), sizeof *ev) != static_cast<ssize_t>(sizeof *ev)) {
        why = std::string("cannot create the keyboard: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace rig
