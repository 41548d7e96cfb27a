// Status and verification phases: versions, the device's CRC verdict, the new version.
#include "status.h"

#include <stdio.h>

#include "boot.h"
#include "console.h"

static const char BOX_BORDER[] = "+---------------------------------+\n";

// A version word as the operator reads it: the high byte, a dot, the low byte ("1.3").
struct version_shown {
    char text[8];
};

static struct version_shown version_text(uint16_t version)
{
    struct version_shown out;
    snprintf(out.text, sizeof out.text, "%d.%d", version >> 8, version & 0xFF);
    return out;
}

int report_versions(hid_device *dev)
{
    uint16_t version = 0;
    if (boot_read_word(dev, BOOT_REG_BOOTLOADER_VERSION, &version) < 1) {
        console_printf("Unable to read bootloader version\n");
        return PASS_DEVICE_FAILED;
    }
    console_printf("\nBootloader version:     %s\n", version_text(version).text);

    version = 0;
    if (boot_read_word(dev, BOOT_REG_FIRMWARE_VERSION, &version) < 1) {
        console_printf("Unable to read firmware version\n");
        return PASS_DEVICE_FAILED;
    }
    if (version == FIRMWARE_VERSION_EMPTY)
        console_printf("Firmware version:       FLASH EMPTY\n");
    else
        console_printf("Firmware version:       %s\n", version_text(version).text);
    return PASS_OK;
}

void verify_crc(hid_device *dev)
{
    uint8_t verdict = 0;
    console_printf("\nChecking CRC...  \n");
    // Any failure to get the verdict counts as a wrong CRC: the operator must not take a device
    // that could not be checked for a good one.
    int good = boot_write_register(dev, BOOT_REG_CRC, nullptr, 0) >= 1 &&
               boot_read_register(dev, BOOT_REG_CRC, &verdict, 1) >= 1 && verdict == 1;
    if (good) {
        console_set_colour(COLOUR_GOOD);
        console_printf("%s", BOX_BORDER);
        console_printf("|              CRC OK             |\n");
        // Only the good box is followed by a blank line, the screen operators know and that is
        // kept byte for byte. The bad box runs straight into what follows (in status mode the
        // red note), so that the red reads as one block.
        console_printf("%s\n", BOX_BORDER);
    } else {
        console_set_colour(COLOUR_BAD);
        console_printf("%s", BOX_BORDER);
        console_printf("|             WRONG CRC           |\n");
        console_printf("%s", BOX_BORDER);
    }
    console_set_colour(COLOUR_DEFAULT);
}

void print_status_note(void)
{
    console_set_colour(COLOUR_BAD);
    console_printf("NOTE: A new firmware image has not been programmed.\n"
                   "      The existing firmware has not been modified.\n"
                   "      Provide a command-line FW image file name as a parameter\n"
                   "      to program a new FW image.\n\n");
    console_set_colour(COLOUR_DEFAULT);
}

int report_new_version(hid_device *dev)
{
    uint16_t version = 0;
    if (boot_read_word(dev, BOOT_REG_FIRMWARE_VERSION, &version) < 1) {
        console_printf("Unable to read firmware version\n");
        return PASS_DEVICE_FAILED;
    }
    console_set_colour(COLOUR_GOOD);
    console_printf("%s", BOX_BORDER);
    console_printf("|New firmware version: %s        |\n", version_text(version).text);
    console_printf("%s", BOX_BORDER);
    console_set_colour(COLOUR_DEFAULT);
    return PASS_OK;
}
