// The program's own texts as the operator sees them, for whoever checks its screen: the
// end-to-end tests and the rig.
#ifndef ROMWRITE_TESTKIT_SCREEN_TEXTS_H
#define ROMWRITE_TESTKIT_SCREEN_TEXTS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace testkit {

extern const char *const kUsage;
// What --version prints, with the version of hidapi the program was built with.
std::string version(const std::string &hidapi_version);
extern const char *const kBanner;
extern const char *const kStatusNote;
extern const char *const kCrcOkBox;
extern const char *const kWrongCrcBox;
extern const char *const kDisconnect;
extern const char *const kProgrammed;
extern const char *const kProgrammingError;

// The device's arrival line, and the lines in the order of a pass.
extern const char *const kDetected;
extern const char *const kFlashEmpty;  // the firmware version of a device with no firmware
extern const char *const kNoBootloaderVersion;
extern const char *const kNoFirmwareVersion;
extern const char *const kUnlocking;         // before the device's answer to the unlock
extern const char *const kUnlockRefused;     // after kUnlocking
extern const char *const kUnlocked;          // kUnlocking, the unlock and the start of programming
extern const char *const kProgrammingStart;  // the words the progress dots follow
extern const char *const kChecking;          // before a verdict box

// What is said of an image file.
extern const char *const kHeaderRefused;
extern const char *const kImageUnreadable;
// The file changed while the pass read it: the pass ends there and the next one reads it anew.
extern const char *const kImageChanged;
// A payload too large, found once the whole file was read (a pipe's).
extern const char *const kPayloadTooLargeRead;
// A payload too large, known from the file's size before anything is sent.
std::string payload_too_large(long long payload_size);
std::string could_not_open(const std::string &path);

// The operator's hint about a device this user may not open, named by its node; on Windows, about
// a device another program holds, named by its hardware ID. The words after the device's name
// say that it is this hint.
std::string unopenable(const std::string &node, const std::string &reason);
std::string unopenable_on_windows(const std::string &hardware_id, const std::string &reason);
extern const char *const kUnopenableAfterNode;

// The operator's hint about a device that another program has kept claimed while this one waits,
// named as the device is named in `unopenable` ("at /dev/hidraw3", or on Windows its hardware ID).
std::string held_by_another(const std::string &device);

// The console's colour sequences.
extern const char *const kGreen;
extern const char *const kRed;
extern const char *const kNormal;

// "\nVelorin device detected.\n" and the three identity lines of a device with these strings.
std::string identity(const std::string &manufacturer, const std::string &product,
                     const std::string &serial);
// The strings a device of the virtual device's scenarios gives unless told otherwise, and the
// identity lines they make for the first device a scenario plugs in.
extern const char *const kDefaultManufacturer;
extern const char *const kDefaultProduct;
std::string default_identity();
// kDetected and the identity lines of a device that gives none of its strings.
std::string unreadable_identity();

// The two version lines as report_versions prints them, and each alone.
std::string versions(const std::string &bootloader, const std::string &firmware);
std::string bootloader_version(const std::string &version);
std::string firmware_version(const std::string &version);

// A version word as the program shows it: the high byte, a dot and the low byte, in decimal.
std::string version_text(uint16_t word);

// The progress dots of a payload of `payload_size` bytes: one a 4,032-byte chunk, the last chunk
// the first that is shorter on the wire; a payload that rounds up to whole chunks (4,000 bytes,
// 8,064, none at all) ends with an empty chunk that gets its dot too.
std::string dots(size_t payload_size);

// The green box with the new firmware version.
std::string new_version_box(const std::string &version);

// Text as it reaches a terminal that turns every line end into CR LF.
std::string crlf(const std::string &text);

}  // namespace testkit

#endif
