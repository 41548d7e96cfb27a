// The program's texts as the operator sees them (screen_texts.h), byte for byte, and the
// screens made of them.
#include "screen_texts.h"

#include "romwrite_version.h"
#include "scenario.h"

namespace testkit {

// Tests compare these texts with the output byte for byte, so every blank line, trailing space and
// line end here is part of what is checked.
const char *const kUsage = "Usage: romwrite binary_fw            to program FLASH\n"
                           "  or\n"
                           "       romwrite                      to read FLASH status\n";
// ROMWRITE_VERSION is a string literal joined to its neighbours at compile time, so the banner
// carries the version of the build these tests were compiled with.
const char *const kBanner = "Velorin Flash Programming Utility Version " ROMWRITE_VERSION "\n\n"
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

const char *const kDetected = "\nVelorin device detected.\n";
const char *const kFlashEmpty = "FLASH EMPTY";
const char *const kNoBootloaderVersion = "Unable to read bootloader version\n";
const char *const kNoFirmwareVersion = "Unable to read firmware version\n";
const char *const kUnlocking = "\nUnlocking FLASH...  ";
const char *const kUnlockRefused = "Unable to unlock FLASH\n";
// kUnlocked is kUnlocking, the words "FLASH unlocked" with their line end, then kProgrammingStart,
// so one expect covers the unlock and the start of programming in that order.
const char *const kUnlocked = "\nUnlocking FLASH...  FLASH unlocked\nProgramming FLASH";
const char *const kProgrammingStart = "Programming FLASH";
const char *const kChecking = "\nChecking CRC...  \n";

const char *const kHeaderRefused = "Unable to read the file header.\n";
const char *const kImageUnreadable = "Unable to read the image file.\n";
const char *const kImageChanged =
    "The image file changed while it was read; it is read again on the next pass.\n";
const char *const kPayloadTooLargeRead =
    "Image payload is too large: the device can address at most 4197312 bytes.\n";

std::string payload_too_large(long long payload_size)
{
    return "Image payload of " + std::to_string(payload_size) +
           " bytes is too large: the device can address at most 4197312 bytes.\n";
}

std::string could_not_open(const std::string &path)
{
    return "Could not open file " + path + "\n";
}

// Both unopenable and unopenable_on_windows put these words right after the device's name, so a
// test can find either hint by this text alone.
const char *const kUnopenableAfterNode = " cannot be opened: ";

std::string unopenable(const std::string &node, const std::string &reason)
{
    return "The device at " + node + kUnopenableAfterNode + reason +
           ". Install the udev rule 70-romwrite.rules (see man romwrite), then unplug the device "
           "and plug it in again.\n";
}

std::string held_by_another(const std::string &device)
{
    return "The device " + device +
           " is being used by another program: finish with it there, or end that program.\n";
}

std::string unopenable_on_windows(const std::string &hardware_id, const std::string &reason)
{
    return "The device " + hardware_id + kUnopenableAfterNode + reason +
           ". Another program may be holding it: close that program, or unplug the device and "
           "plug it in again.\n";
}

const char *const kGreen = "\033[0;92m";
const char *const kRed = "\033[0;91m";
const char *const kNormal = "\033[0m";

std::string identity(const std::string &manufacturer, const std::string &product,
                     const std::string &serial)
{
    // The serial line shows the decimal value of the serial's first byte in parentheses, then the
    // string: "A12" gives "(65) A12"; an empty serial gives "(0) ", as in unreadable_identity.
    return std::string(kDetected) + "Manufacturer String:    " + manufacturer +
           "\n"
           "Product String:         " +
           product +
           "\n"
           "Serial Number String:   (" +
           std::to_string(serial.empty() ? 0 : static_cast<unsigned char>(serial[0])) + ") " +
           serial + "\n";
}

const char *const kDefaultManufacturer = vdev::kDefaultManufacturer;
const char *const kDefaultProduct = vdev::kDefaultProduct;

std::string default_identity()
{
    // The serial comes from vdev::default_serial(1), matching the first device a scenario plugs
    // in.
    return identity(kDefaultManufacturer, kDefaultProduct, vdev::default_serial(1));
}

std::string unreadable_identity()
{
    return std::string(kDetected) +
           "Unable to read manufacturer string\nManufacturer String:    \n"
           "Unable to read product string\nProduct String:         \n"
           "Unable to read serial number string\nSerial Number String:   (0) \n";
}

std::string bootloader_version(const std::string &version)
{
    return "\nBootloader version:     " + version + "\n";
}

std::string firmware_version(const std::string &version)
{
    return "Firmware version:       " + version + "\n";
}

std::string versions(const std::string &bootloader, const std::string &firmware)
{
    return bootloader_version(bootloader) + firmware_version(firmware);
}

std::string version_text(uint16_t word)
{
    // The high byte, a dot, then the low byte: 0x0102 gives "1.2", 0x0A00 gives "10.0".
    return std::to_string(word >> 8) + "." + std::to_string(word & 0xFF);
}

std::string dots(size_t payload_size)
{
    // The remainder after whole 4,032-byte chunks is rounded up to a multiple of 64. There is one
    // dot per whole chunk plus one for the last, and one more when the rounding fills a chunk. For
    // example, 100 becomes 128 and gives 1 dot; 4000 becomes 4032 and gives 2 dots; 0 gives 1 dot;
    // 8064 leaves remainder 0 and gives 3 dots.
    size_t last = (payload_size % 4032 + 63) / 64 * 64;  // the last chunk's bytes on the wire
    return std::string(payload_size / 4032 + 1 + (last == 4032 ? 1 : 0), '.');
}

std::string new_version_box(const std::string &version)
{
    // The padding is a fixed eight spaces: 23 characters before the version, plus 8 and the
    // closing bar, make 32 plus the version's length. The rules are 35 wide, so the right border
    // lines up for a three-character version such as "1.2".
    std::string line = "|New firmware version: " + version + "        |\n";
    return "+---------------------------------+\n" + line + "+---------------------------------+\n";
}

std::string version(const std::string &hidapi_version)
{
    // Only the hidapi version is added at run time; the program's own version is fixed by the
    // literal at compile time.
    return "romwrite " ROMWRITE_VERSION "\nhidapi " + hidapi_version + "\n";
}

std::string crlf(const std::string &text)
{
    // Every "\n" gets a "\r" before it, even one that already follows a "\r": "a\r\n" becomes
    // "a\r\r\n".
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

}  // namespace testkit
