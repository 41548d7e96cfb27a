// The ways the program ends at once, by its arguments or by a key, and what each leaves on the
// screen, in the terminal and on the device. The signals that end it are with the fault matrix.
#include "fixture.h"

namespace e2e {
using namespace testkit;
namespace {

// Arguments that end the program at once: a wrong count gets the usage text, only the exact words
// ask for help or the version, and any other word names an image, which is named as typed after
// a clear when it cannot be opened. The answer is the whole output, with no colour, and no device
// is looked at.
struct EndingArgumentsCase {
    const char *name;
    CASE_NAMED(EndingArgumentsCase)
    std::vector<std::string> args;
    bool terminal;
    std::string output;
};

class EndingArguments : public Romwrite,
                        public ::testing::WithParamInterface<EndingArgumentsCase> {};

TEST_P(EndingArguments, AreAnsweredAloneAndEndTheProgram)
{
    const EndingArgumentsCase &c = GetParam();
    PtySession &s = start(kGoodDevice, c.args, c.terminal);
    expect_clean_exit();
    EXPECT_EQ(s.raw(), c.terminal ? crlf(c.output) : c.output);
    EXPECT_TRUE(log_matching("open ").empty()) << "no device is looked at";
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, EndingArguments,
    ::testing::Values(EndingArgumentsCase{"TwoOnATerminal", {"a.bin", "b.bin"}, true, kUsage},
                      EndingArgumentsCase{"ThreeToAPipe", {"a", "b", "c"}, false, kUsage},
                      EndingArgumentsCase{"ShortHelp", {"-h"}, true, kUsage},
                      EndingArgumentsCase{"LongHelpToAPipe", {"--help"}, false, kUsage},
                      EndingArgumentsCase{"Version", {"--version"}, true, version(HIDAPI_VERSION)},
                      // Windows' word for help is a path here: the file "?" in the root folder.
                      EndingArgumentsCase{"WindowsHelpWordIsAnImagePath",
                                          {"/?"},
                                          true,
                                          std::string(kClearScreen) + could_not_open("/?")},
                      EndingArgumentsCase{"AnyOtherWordIsAnImagePath",
                                          {"-v"},
                                          true,
                                          std::string(kClearScreen) + could_not_open("-v")},
                      EndingArgumentsCase{"MissingImageFileIsNamedAsTyped",
                                          {"./no such/fw.bin"},
                                          true,
                                          std::string(kClearScreen) +
                                              could_not_open("./no such/fw.bin")}),
    CaseName());

// A key ends either wait at once, and is consumed with all its bytes. Quit, suspend and flow
// control are the terminal's own keys unless the program takes them: they would kill the program
// by SIGQUIT, stop it, freeze its output or vanish. In the program's terminal mode each is a key
// like any other. Waiting for a device, the screen is cleared as the program goes; waiting for the
// device to be unplugged, the pass ends and nothing, no clear either, follows the disconnect line.
enum class Wait { ForADevice, ForUnplugging };

struct KeyEndingAWaitCase {
    const char *name;
    CASE_NAMED(KeyEndingAWaitCase)
    const char *key;
    Wait wait;
};

class KeyEndingAWait : public Romwrite, public ::testing::WithParamInterface<KeyEndingAWaitCase> {};

TEST_P(KeyEndingAWait, IsConsumedAndEndsTheProgram)
{
    const KeyEndingAWaitCase &c = GetParam();
    if (c.wait == Wait::ForADevice) {
        // The banner comes after the terminal has been switched to the program's mode.
        PtySession &s = start(kNoDevice);
        EXPECT_SCREEN(s, kBanner, kQuick);
        s.settle(300);  // a few discovery rounds
        ASSERT_TRUE(s.send(c.key));
        expect_clean_exit();
        std::string raw = s.raw();
        std::string clear = kClearScreen;
        ASSERT_GE(raw.size(), clear.size());
        EXPECT_EQ(raw.substr(raw.size() - clear.size()), clear) << "the screen is cleared last";
        EXPECT_EQ(screens(raw), (std::vector<std::string>{"", kBanner, ""}));
    } else {
        // The device never leaves by itself.
        PtySession &s = start(kGoodDevice);
        EXPECT_SCREEN(s, kDisconnect, kPassTimeout);
        ASSERT_TRUE(wait_for_log(" dir=write reg=0x82 ", 3, kQuick))
            << "the CRC trigger, then presence probes";
        ASSERT_TRUE(s.send(c.key));
        expect_clean_exit();
        std::string raw = s.raw();
        EXPECT_EQ(raw.substr(raw.rfind(crlf(kDisconnect))), crlf(kDisconnect))
            << "nothing, no clear either, after the disconnect line";
        EXPECT_EQ(log_matching("close").size(), 1u) << "the device is closed once";
        EXPECT_EQ(log_matching("unplug").size(), 0u);
    }
    EXPECT_EQ(session_->unread_input(), 0) << "the key, every byte of it, is consumed";
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyEndingAWait,
    ::testing::Values(
        KeyEndingAWaitCase{"LetterWhileWaitingForADevice", "x", Wait::ForADevice},
        KeyEndingAWaitCase{"CursorUpWhileWaitingForADevice", "\033[A", Wait::ForADevice},
        KeyEndingAWaitCase{"F5WhileWaitingForADevice", "\033[15~", Wait::ForADevice},
        KeyEndingAWaitCase{"EnterWhileWaitingForADevice", "\r", Wait::ForADevice},
        KeyEndingAWaitCase{"QuitWhileWaitingForADevice", "\x1c", Wait::ForADevice},
        KeyEndingAWaitCase{"SuspendWhileWaitingForADevice", "\x1a", Wait::ForADevice},
        KeyEndingAWaitCase{"StopWhileWaitingForADevice", "\x13", Wait::ForADevice},
        KeyEndingAWaitCase{"StartWhileWaitingForADevice", "\x11", Wait::ForADevice},
        KeyEndingAWaitCase{"LetterWhileWaitingForUnplugging", "k", Wait::ForUnplugging},
        KeyEndingAWaitCase{"QuitWhileWaitingForUnplugging", "\x1c", Wait::ForUnplugging},
        KeyEndingAWaitCase{"SuspendWhileWaitingForUnplugging", "\x1a", Wait::ForUnplugging},
        KeyEndingAWaitCase{"StopWhileWaitingForUnplugging", "\x13", Wait::ForUnplugging},
        KeyEndingAWaitCase{"StartWhileWaitingForUnplugging", "\x11", Wait::ForUnplugging}),
    CaseName());

}  // namespace
}  // namespace e2e
