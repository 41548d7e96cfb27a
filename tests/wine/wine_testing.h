// What the two wine test programs share: the terminal they run the Windows programs on, the
// Windows build they take them from, the screens a pass draws on that terminal, and a fixture
// that reads the screen, waits for it, copies the shipped program into a case's folder and
// counts how often hidapi listed the HID devices; and the cfgmgr32 stand-in in a prefix.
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

// Puts the cfgmgr32 stand-in that hidapi's Windows backend needs under wine (wine 8's own lacks
// what it calls) into the system folder of the prefix at `prefix`, in place of wine's. romwrite.exe
// takes its DLLs from the system folder alone, and with WINEDLLOVERRIDES=cfgmgr32=n,b wine loads
// this one from there.
void install_cfgmgr32_stand_in(const std::string &prefix);

// The screen that `text` makes on this terminal.
std::string screen_of(const std::string &text);

// The last line of a text without its line end: what a test waits for on the screen.
std::string last_line(const std::string &text);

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

    // The shipped romwrite.exe, byte for byte, copied into `folder` of the case's folder ("" for
    // the case's folder itself); returns its path.
    std::string copy_shipped_program(const std::string &folder = "");

    // How often hidapi has listed the HID devices, as the stand-in logs it into lists.log in the
    // case's folder (ROMWRITE_CFGMGR32_LOG).
    int hid_lists() const;
};

}  // namespace wine

#endif
