// The console as the operator meets it: a dumb terminal, an image named like an option, and
// standard streams that were closed before the program started. (The keys and words that end the
// program are with the ways it ends.)
#include <signal.h>

#include <fstream>
#include <iterator>

#include "fixture.h"

namespace e2e {
using namespace testkit;
namespace {

// A dumb terminal (an editor's shell buffer, a serial console) prints escape sequences as text:
// it gets none, neither the screen clears nor the colours, and still the whole text.
TEST_F(Romwrite, DumbTerminalGetsNoEscapeSequenceAtAll)
{
    Launch launch;
    launch.env["TERM"] = "dumb";
    PtySession &s = start(kGoodDevice, launch);
    EXPECT_SCREEN(s, kDisconnect, kPassTimeout);
    ASSERT_TRUE(s.send("q"));
    expect_clean_exit();

    std::string raw = s.raw();
    EXPECT_EQ(raw.find('\033'), std::string::npos) << raw;
    EXPECT_EQ(raw, crlf(kBanner + default_identity() + versions("1.3", "1.2") + kChecking +
                        kCrcOkBox + kStatusNote + kDisconnect));
}

// An image whose name looks like an option is reached by its path.
TEST_F(Romwrite, ImageCalledLikeAnOptionIsReachedByItsPath)
{
    write_image("--help", firmware(0x0203, 6000));
    PtySession &s = start("device flash=empty\n", {"./--help"});
    EXPECT_SCREEN(s, kProgrammed, kPassTimeout);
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
    ASSERT_TRUE(wait_for_log(" dir=write reg=0x82 ", 2, kPassTimeout)) << session_->plain();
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
