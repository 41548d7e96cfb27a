// The console as the operator meets it: keys that a terminal would keep for itself, a dumb
// terminal, the words that ask for help or the version instead of naming an image, and standard
// streams that were closed before the program started.
#include <signal.h>

#include <fstream>
#include <iterator>

#include "fixture.h"

namespace e2e {
using namespace testkit;
namespace {

// Quit, suspend and flow control are the terminal's own keys unless the program takes them: they
// would kill the program by SIGQUIT, stop it, freeze its output or vanish. In the program's
// terminal mode each is a key like any other, in both waits that a key can end.
enum class Phase { DeviceWait, UnplugWait };

struct TerminalKeyCase {
    const char *name;
    CASE_NAMED(TerminalKeyCase)
    const char *key;
    Phase phase;
};

class TerminalKey : public Romwrite, public ::testing::WithParamInterface<TerminalKeyCase> {};

TEST_P(TerminalKey, EndsTheWaitLikeAnyOtherKey)
{
    const TerminalKeyCase &c = GetParam();
    if (c.phase == Phase::DeviceWait) {
        // The banner comes after the terminal has been switched to the program's mode.
        PtySession &s = start(kNoDevice);
        EXPECT_SCREEN(s, kBanner, kQuick);
        ASSERT_TRUE(s.send(c.key));
        expect_clean_exit();
        EXPECT_EQ(screens(s.raw()), (std::vector<std::string>{"", kBanner, ""}))
            << "the key is consumed, the screen cleared and the program ends";
    } else {
        PtySession &s = start(kGoodDevice);
        EXPECT_SCREEN(s, kDisconnect, kPass);
        ASSERT_TRUE(wait_for_log(" dir=write reg=0x82 ", 3, kQuick))
            << "the CRC trigger, then presence probes";
        ASSERT_TRUE(s.send(c.key));
        expect_clean_exit();
        std::string raw = s.raw();
        EXPECT_EQ(raw.substr(raw.rfind(crlf(kDisconnect))), crlf(kDisconnect))
            << "the pass ends, and nothing, no clear either, follows the disconnect line";
        EXPECT_EQ(log_matching("close").size(), 1u);
    }
    EXPECT_EQ(session_->unread_input(), 0) << "the key was read, not left to the shell";
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TerminalKey,
    ::testing::Values(TerminalKeyCase{"QuitWhileWaitingForADevice", "\x1c", Phase::DeviceWait},
                      TerminalKeyCase{"SuspendWhileWaitingForADevice", "\x1a", Phase::DeviceWait},
                      TerminalKeyCase{"StopWhileWaitingForADevice", "\x13", Phase::DeviceWait},
                      TerminalKeyCase{"StartWhileWaitingForADevice", "\x11", Phase::DeviceWait},
                      TerminalKeyCase{"QuitWhileWaitingForUnplugging", "\x1c", Phase::UnplugWait},
                      TerminalKeyCase{"SuspendWhileWaitingForUnplugging", "\x1a",
                                      Phase::UnplugWait},
                      TerminalKeyCase{"StopWhileWaitingForUnplugging", "\x13", Phase::UnplugWait},
                      TerminalKeyCase{"StartWhileWaitingForUnplugging", "\x11", Phase::UnplugWait}),
    CaseName());

// A dumb terminal (an editor's shell buffer, a serial console) prints escape sequences as text:
// it gets none, neither the screen clears nor the colours, and still the whole text.
TEST_F(Romwrite, DumbTerminalGetsNoEscapeSequenceAtAll)
{
    Launch launch;
    launch.env["TERM"] = "dumb";
    PtySession &s = start(kGoodDevice, launch);
    EXPECT_SCREEN(s, kDisconnect, kPass);
    ASSERT_TRUE(s.send("q"));
    expect_clean_exit();

    std::string raw = s.raw();
    EXPECT_EQ(raw.find('\033'), std::string::npos) << raw;
    EXPECT_EQ(raw, crlf(kBanner + default_identity() + versions("1.3", "1.2") + kChecking +
                        kCrcOkBox + kStatusNote + kDisconnect));
}

// Only the exact words ask for help or the version: the answer is the whole output, with no clear
// and no device looked at. Any other word names an image, as it always did.
struct WordCase {
    const char *name;
    CASE_NAMED(WordCase)
    std::string arg;
    bool terminal;
    std::string output;
};

class Word : public Romwrite, public ::testing::WithParamInterface<WordCase> {};

TEST_P(Word, IsAnsweredAloneAndEnds)
{
    const WordCase &c = GetParam();
    PtySession &s = start(kGoodDevice, {c.arg}, c.terminal);
    expect_clean_exit();
    EXPECT_EQ(s.raw(), c.terminal ? crlf(c.output) : c.output);
    EXPECT_TRUE(log_matching("open ").empty()) << "no device is looked at";
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, Word,
    ::testing::Values(WordCase{"ShortHelp", "-h", true, kUsage},
                      WordCase{"LongHelpToAPipe", "--help", false, kUsage},
                      WordCase{"Version", "--version", true, version(HIDAPI_VERSION)},
                      WordCase{"AnyOtherWordIsAnImagePath", "-v", true,
                               std::string(kClearScreen) + could_not_open("-v")}),
    CaseName());

TEST_F(Romwrite, ImageCalledLikeAnOptionIsReachedByItsPath)
{
    write_image("--help", firmware(0x0203, 6000));
    PtySession &s = start("device flash=empty\n", {"./--help"});
    EXPECT_SCREEN(s, kProgrammed, kPass);
    EXPECT_SCREEN(s, new_version_box("2.3"), kQuick);
    ASSERT_TRUE(s.send("q"));
    expect_clean_exit();
}

// Started with standard streams closed and no controlling terminal (from a service or a script,
// `setsid romwrite fw.bin >&- </dev/null`), the program must not let the next file it opens take
// a stream's place: the screen's text would go into the device log here, into the device itself
// on real hardware. The pass runs as usual with its text going nowhere.
struct ClosedStreamsCase {
    const char *name;
    CASE_NAMED(ClosedStreamsCase)
    const char *redirection;
    bool programming;
};

Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ClosedStreams : public Romwrite, public ::testing::WithParamInterface<ClosedStreamsCase> {};

TEST_P(ClosedStreams, ScreenTextReachesNoFileTheProgramOpens)
{
    const ClosedStreamsCase &c = GetParam();
    Bytes payload = firmware(0x0203, 6000);
    std::string image = write_image("fw.bin", payload);
    Launch launch;
    launch.terminal = false;
    launch.wrapper = {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + c.redirection};
    if (c.programming)
        launch.args = {image};
    start("device flash=empty\n", launch);
    // The CRC check and then the first presence probe: all of the pass's text has been written.
    ASSERT_TRUE(wait_for_log(" dir=write reg=0x82 ", 2, kPass)) << session_->plain();
    session_->kill_group(SIGTERM);
    ASSERT_TRUE(session_->wait_exit(kQuick)) << session_->failure();

    for (const std::string &line : log()) {
        for (const std::string &text :
             {std::string(kBanner), std::string(kDetected), std::string(kDisconnect)})
            EXPECT_EQ(line.find(text.substr(text.find_first_not_of('\n'), 16)), std::string::npos)
                << line;
    }
    if (c.programming) {
        EXPECT_EQ(flash(), padded(payload, 0, payload.size()));
        EXPECT_EQ(read_file(image), image_file(payload)) << "the image is only read";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ClosedStreams,
    ::testing::Values(ClosedStreamsCase{"OutputClosedInStatusMode", ">&-", false},
                      ClosedStreamsCase{"OutputClosedWhileProgramming", ">&-", true},
                      ClosedStreamsCase{"AllThreeClosedInStatusMode", "<&- >&- 2>&-", false}),
    CaseName());

}  // namespace
}  // namespace e2e
