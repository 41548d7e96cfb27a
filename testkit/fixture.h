// The test fixture that runs the program against the virtual device: a fresh directory with the
// scenario the device plays, its log of every frame it received and the flash it holds, and the
// readers of the last two. The end-to-end tests run romwrite-virtual on this machine with it, the
// wine tests the Windows build. Unlike the rest of the testkit, it is built on googletest.
#ifndef ROMWRITE_TESTKIT_FIXTURE_H
#define ROMWRITE_TESTKIT_FIXTURE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "case_table.h"
#include "images.h"
#include "launch.h"
#include "pty_session.h"
#include "screen_texts.h"

namespace testkit {

// Bounds for waits. Generous: they only matter when something is wrong.
constexpr int kQuick = 3000;        // text that follows at once
constexpr int kPassTimeout = 8000;  // a whole pass, the one-second pause between passes included

// A scenario with one device that holds good firmware 1.2 and stays attached.
extern const char *const kGoodDevice;
// A scenario in which nobody plugs anything in.
extern const char *const kNoDevice;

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

class Romwrite : public ::testing::Test {
protected:
    // Starts the program with the scenario text, in the fixture's directory, where the device's
    // log and flash files go. The program is program_'s, run as program_ says (host, wine,
    // emulator), unless `launch` names another executable; the arguments, terminal, environment
    // and wrapper are `launch`'s.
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

    // The program start() runs: romwrite-virtual of this build, unless a fixture says otherwise,
    // or the one named by ROMWRITE_E2E_PROGRAM, a build for another processor, under the
    // user-mode emulator and its options in ROMWRITE_E2E_EMULATOR (words split at spaces). The
    // cross builds run these tests so, the test driver on the build machine and only the program
    // under the emulator.
    Launch program_ = native_virtual();
    TempDir dir_;
    std::unique_ptr<PtySession> session_;

private:
    static Launch native_virtual();
};

}  // namespace testkit

// Fails the test with the session's description when an expectation on the screen times out.
#define EXPECT_SCREEN(session, text, ms)                                                           \
    ASSERT_TRUE((session).expect((text), (ms))) << (session).failure()

#endif
