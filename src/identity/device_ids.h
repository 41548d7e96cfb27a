// The two identities under which the bootloader may present itself, tried in this order. The
// program, the virtual device and the rig all take them from here; the build lists them for
// scripts (device_ids.txt, cmake/device_ids.cmake), and the udev rule, which spells them out as
// text, is held against that list by the packaging test.
#ifndef ROMWRITE_DEVICE_IDS_H
#define ROMWRITE_DEVICE_IDS_H

struct device_id {
    unsigned short vendor;
    unsigned short product;
};

constexpr struct device_id DEVICE_ID_PRIMARY = {0x047A, 0xF000};
constexpr struct device_id DEVICE_ID_SECONDARY = {0x16D0, 0x5544};

#endif
