// The program's own texts as the operator sees them, for whoever checks its screen: the
// end-to-end tests and the rig.
#ifndef ROMWRITE_TESTKIT_SCREEN_TEXTS_H
#define ROMWRITE_TESTKIT_SCREEN_TEXTS_H

#include <string>

namespace e2e {

extern const char *const kUsage;
extern const char *const kBanner;
extern const char *const kStatusNote;
extern const char *const kCrcOkBox;
extern const char *const kWrongCrcBox;
extern const char *const kDisconnect;
extern const char *const kProgrammed;
extern const char *const kProgrammingError;

// The console's colour sequences.
extern const char *const kGreen;
extern const char *const kRed;
extern const char *const kNormal;

// "\nVelorin device detected.\n" and the three identity lines of a device with these strings.
std::string identity(const std::string &manufacturer, const std::string &product,
                     const std::string &serial);
// The default strings of the first device a scenario plugs in.
std::string default_identity();

// The two version lines as report_versions prints them.
std::string versions(const std::string &bootloader, const std::string &firmware);

// The green box with the new firmware version.
std::string new_version_box(const std::string &version);

// Text as it reaches a terminal that turns every line end into CR LF.
std::string crlf(const std::string &text);

}  // namespace e2e

#endif
