// What the guest's scenario files share: the guest's options, romwrite's screen texts that every
// scenario waits for, the kernel's drop count and the one-line verdict each scenario ends with.
#ifndef ROMWRITE_RIG_SCENARIO_H
#define ROMWRITE_RIG_SCENARIO_H

#include <string>
#include <vector>

#include "pty_session.h"
#include "screen_texts.h"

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

// romwrite's own texts, as the end-to-end tests know them.
using e2e::kBanner;
using e2e::kCrcOkBox;
using e2e::kDisconnect;
using e2e::kProgrammed;
using e2e::kProgrammingError;
using e2e::kStatusNote;
using e2e::kWrongCrcBox;
using e2e::new_version_box;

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

}  // namespace rig

#endif
