// What the two wine test programs share: the terminal they run the Windows programs on, the
// Windows build they take them from, the screens a pass draws on that terminal, and a fixture
// that reads the screen, waits for it, copies the shipped program into a case's folder and
// counts how often hidapi listed the HID devices.
#ifndef ROMWRITE_WINE_TESTING_H
#define ROMWRITE_WINE_TESTING_H

#include <string>

#include "fixture.h"
#include "terminal_screen.h"

namespace wine {

// The pseudo-terminal behind wine's console host.
constexpr int kRows = 40;
constexpr int kCols = 100;
// Bounds for making the prefix on a first run: generous, it only matters when something is wrong.
constexpr int kPrefixMade = 240000;

// The Windows build whose executables the tests run (scripts/build-windows). Inline, so that a
// test program's own constants may be made from it.
inline const std::string kWindowsBuild = WINDOWS_BUILD_DIR;

bool file_exists(const std::string &path);

// The screen that `text` makes on this terminal.
std::string screen_of(const std::string &text);

// A status pass of the device `who` names, whose firmware version reads `firmware`, ending in
// the verdict `box`.
std::string status_screen(const std::string &firmware, const char *box,
                          const std::string &who = testkit::default_identity());

// A programming pass that went through with `payload`, on a device whose firmware version read
// `before`. The version afterwards is what the payload holds where the firmware keeps it.
std::string programmed_screen(const testkit::Bytes &payload, bool crc_good,
                              const std::string &before = testkit::kFlashEmpty);

// A case run under wine, with the terminal above.
class Fixture : public testkit::Romwrite {
protected:
    TerminalScreen screen() const;

    // Waits (bounded) until the screen shows exactly `text`; on a timeout says what it showed
    // and what the device logged.
    void expect_screen(const std::string &text, int timeout_ms);

    // The shipped romwrite.exe, byte for byte, and the cfgmgr32 stand-in hidapi's Windows
    // backend needs under wine, copied into the case's folder.
    void copy_shipped_program();

    // How often hidapi has listed the HID devices, as the stand-in logs it into lists.log in the
    // case's folder (ROMWRITE_CFGMGR32_LOG).
    int hid_lists() const;
};

}  // namespace wine

#endif
