// What the end-to-end tests share beyond the testkit (the terminal driver, the program's texts,
// images): a fixture that runs romwrite-virtual in a fresh directory with a scenario, and readers
// for what the virtual device logged and stored.
#ifndef ROMWRITE_E2E_SUPPORT_H
#define ROMWRITE_E2E_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "images.h"
#include "pty_session.h"
#include "screen_texts.h"

namespace e2e {

// Bounds for waits. Generous: they only matter when something is wrong.
constexpr int kQuick = 3000;  // text that follows at once
constexpr int kPass = 8000;   // a whole pass, the one-second pause between passes included

// A scenario with one device that holds good firmware 1.2 and stays attached.
extern const char *const kGoodDevice;

// One block frame as the virtual device logged it.
struct Block {
    int device = 0;
    unsigned address = 0;
    size_t data = 0;
    unsigned sum = 0;
    std::string outcome;
};

// The value of `key=` in a log line, or "" when absent.
std::string field(const std::string &line, const std::string &key);

// How romwrite-virtual is started, beyond its scenario.
struct Launch {
    std::vector<std::string> args;  // the program's arguments
    bool terminal = true;           // false: output to a pipe, stdin /dev/null, no terminal at all
    // Entries on top of the session's environment and the virtual device's settings (an empty
    // value removes a variable).
    std::map<std::string, std::string> env;
    // A command the program runs under, with its options: {valgrind, --quiet, ...}, {setpriv, ...}.
    std::vector<std::string> wrapper;
};

// The command that starts romwrite-virtual: the one of this build, or the one named by
// ROMWRITE_E2E_PROGRAM, a build for another processor, under the user-mode emulator and its
// options in ROMWRITE_E2E_EMULATOR (words split at spaces). The cross builds run these tests so,
// the test driver on the build machine and only the program under the emulator.
std::vector<std::string> program_command();

class Romwrite : public ::testing::Test {
protected:
    // Starts romwrite-virtual with the scenario text, in the fixture's directory, where the
    // device's log and flash files go.
    PtySession &start(const std::string &scenario, const Launch &launch);
    PtySession &start(const std::string &scenario, const std::vector<std::string> &args = {},
                      bool terminal = true);

    // Files in the fixture's directory.
    std::string write_file(const std::string &name, const Bytes &bytes);
    // An image file: 196-byte header (marker, default unlock code) and the payload.
    std::string write_image(const std::string &name, const Bytes &payload, uint8_t marker = 1);

    // What the virtual device logged, read now.
    std::vector<std::string> log() const;
    std::vector<std::string> log_matching(const std::string &word) const;
    std::vector<Block> blocks() const;
    // Waits (bounded) until at least `count` log lines contain `word`.
    bool wait_for_log(const std::string &word, size_t count, int timeout_ms) const;
    // The flash of device `n` up to its programmed extent, as last written out.
    Bytes flash(int device = 1) const;

    // Waits for an exit with status 0 and the terminal back in the settings it started with.
    void expect_clean_exit(int timeout_ms = kQuick);

    TempDir dir_;
    std::unique_ptr<PtySession> session_;
};

// The current settings differ from `before` in any flag, speed or control character.
std::string termios_difference(const termios &before, const termios &after);

}  // namespace e2e

// Lets a case table's row print as its name in test lists and failures.
#define CASE_NAMED(Type)                                                                           \
    friend void PrintTo(const Type &c, std::ostream *os)                                           \
    {                                                                                              \
        *os << c.name;                                                                             \
    }

// Fails the test with the session's description when an expectation on the screen times out.
#define EXPECT_SCREEN(session, text, ms)                                                           \
    ASSERT_TRUE((session).expect((text), (ms))) << (session).failure()

#endif
