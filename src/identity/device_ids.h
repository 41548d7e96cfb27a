// The identities under which the bootloader may present itself, in the order they are tried. The
// program, the virtual device and the rig all take them from this table; the build lists it for
// scripts (device_ids.txt, cmake/device_ids.cmake), and the udev rule, which spells them out as
// text, is held against that list by the packaging test.
#ifndef ROMWRITE_DEVICE_IDS_H
#define ROMWRITE_DEVICE_IDS_H

struct device_id {
    unsigned short vendor;
    unsigned short product;
};

// One row a line, as {0xVVVV, 0xPPPP}: cmake/device_ids.cmake reads the rows as written here.
inline constexpr struct device_id DEVICE_IDS[] = {
    {0x047A, 0xF000},
    {0x16D0, 0x5544},
};
inline constexpr unsigned DEVICE_ID_COUNT = sizeof DEVICE_IDS / sizeof DEVICE_IDS[0];

// The rows by name, for the code that tells them apart.
inline constexpr const struct device_id &DEVICE_ID_PRIMARY = DEVICE_IDS[0];
inline constexpr const struct device_id &DEVICE_ID_SECONDARY = DEVICE_IDS[1];

#endif
