#include "screen_texts.h"

namespace e2e {

const char *const kUsage = "Usage: romwrite binary_fw            to program FLASH\n"
                           "  or\n"
                           "       romwrite                      to read FLASH status\n";
const char *const kBanner = "Velorin Flash Programming Utility Version 1.0\n\n"
                            "Please insert the USB cable now or press any key to exit\n";
const char *const kStatusNote = "NOTE: A new firmware image has not been programmed.\n"
                                "      The existing firmware has not been modified.\n"
                                "      Provide a command-line FW image file name as a parameter\n"
                                "      to program a new FW image.\n\n";
const char *const kCrcOkBox = "+---------------------------------+\n"
                              "|              CRC OK             |\n"
                              "+---------------------------------+\n\n";
const char *const kWrongCrcBox = "+---------------------------------+\n"
                                 "|             WRONG CRC           |\n"
                                 "+---------------------------------+\n";
const char *const kDisconnect = "Please disconnect the device.\n";
const char *const kProgrammed = "  FLASH Programmed.\nPlease cycle power to the device.\n";
const char *const kProgrammingError =
    "  FLASH Programming error.\nPlease detach the device and run the programming utility again.\n";

const char *const kGreen = "\033[0;92m";
const char *const kRed = "\033[0;91m";
const char *const kNormal = "\033[0m";

std::string identity(const std::string &manufacturer, const std::string &product,
                     const std::string &serial)
{
    return "\nVelorin device detected.\n"
           "Manufacturer String:    " +
           manufacturer +
           "\n"
           "Product String:         " +
           product +
           "\n"
           "Serial Number String:   (" +
           std::to_string(serial.empty() ? 0 : static_cast<unsigned char>(serial[0])) + ") " +
           serial + "\n";
}

std::string default_identity()
{
    return identity("Velorin Ltd", "Velorin Bootloader", "A00017");
}

std::string versions(const std::string &bootloader, const std::string &firmware)
{
    return "\nBootloader version:     " + bootloader + "\nFirmware version:       " + firmware +
           "\n";
}

std::string new_version_box(const std::string &version)
{
    std::string line = "|New firmware version: " + version + "        |\n";
    return "+---------------------------------+\n" + line + "+---------------------------------+\n";
}

std::string crlf(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

}  // namespace e2e
