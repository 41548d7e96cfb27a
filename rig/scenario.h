// What the guest's scenario files share: the guest's options, romwrite's screen texts that every
// scenario waits for, the kernel's drop count and the one-line verdict each scenario ends with.
#ifndef ROMWRITE_RIG_SCENARIO_H
#define ROMWRITE_RIG_SCENARIO_H

#include <string>
#include <vector>

#include "pty_session.h"

namespace rig {

struct Options {
    std::string route;
    std::string romwrite;
    std::string work = "/tmp";
    std::vector<std::string> scenarios;
};

// Under software emulation everything is slower than on a bench; these bound each wait generously.
constexpr int kShortWait = 10000;
constexpr int kProgrammingWait = 60000;

inline const char *const kBanner = "Velorin Flash Programming Utility Version 1.0\n\n"
                                   "Please insert the USB cable now or press any key to exit\n";
inline const char *const kDetected = "\nVelorin device detected.\n";
inline const char *const kDisconnect = "Please disconnect the device.\n";
inline const char *const kCrcOk = "|              CRC OK             |\n";
inline const char *const kProgrammed = "  FLASH Programmed.\nPlease cycle power to the device.\n";
inline const char *const kProgrammingError =
    "  FLASH Programming error.\nPlease detach the device and run the programming utility again.\n";

// Counts the kernel's complaints about output reports it dropped because nobody took them in
// time. Any increase during a scenario fails it, even if the flash happened to come out right.
unsigned dropped_report_warnings();

// Prints "RIG PASS route/name", or "RIG FAIL route/name: why" followed by the end of romwrite's
// screen when there is a session. Returns 0 for a pass, 1 for a failure.
int print_verdict(const Options &opt, const std::string &name, std::string why,
                  const e2e::PtySession *session);

// Scenarios of their own files.
int scenario_endurance(const Options &opt);
int scenario_locked_node(const Options &opt);
int scenario_idle_cost(const Options &opt);

// rig-guest --as UID GID PROGRAM ARGS...: runs PROGRAM without root's rights, as an
// operator's account would.
int exec_as_user(int argc, char **argv);

}  // namespace rig

#endif
