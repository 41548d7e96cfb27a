// What the operator is told beyond the device's own report: a device that is plugged in but that
// this user may not open, and text without colour where colour is not wanted.
#include <algorithm>
#include <map>
#include <ostream>

#include "fixture.h"

namespace e2e {
using namespace testkit;
namespace {

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The program looks for a device every 200 ms. Right after plug-in udev may still be setting the
// node's permissions, so a refusal is reported only when it lasts more than about a second, and
// then once; the wait goes on as before either way.
struct RefusedCase {
    const char *name;
    std::string scenario;
    bool told;   // the waiting screen names the node and the reason
    bool opens;  // the device is opened in the end and its pass runs
    CASE_NAMED(RefusedCase)
};

class RefusedOpen : public Romwrite, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedOpen, IsReportedOnceWhenItLastsAndTheWaitGoesOn)
{
    const RefusedCase &c = GetParam();
    const std::string line = unopenable("/dev/hidraw0", "Permission denied");
    PtySession &s = start(c.scenario);
    if (c.opens) {
        EXPECT_SCREEN(s, kDisconnect, kPassTimeout);
    } else {
        EXPECT_SCREEN(s, line, kPassTimeout);
        // Four more discovery rounds, each refused again.
        ASSERT_TRUE(
            wait_for_log("result=denied", log_matching("result=denied").size() + 4, kPassTimeout));
    }
    ASSERT_TRUE(s.send("q"));
    expect_clean_exit(kPassTimeout);

    std::vector<std::string> sc = screens(s.raw());
    ASSERT_GE(sc.size(), 3u) << s.plain();
    EXPECT_EQ(sc[1], kBanner + (c.told ? line : ""))
        << "the line is added to the waiting screen, nothing else";
    EXPECT_EQ(count(s.plain(), kUnopenableAfterNode), c.told ? 1u : 0u);
    if (c.opens) {
        EXPECT_EQ(sc[2].substr(0, default_identity().size()), default_identity());
    } else {
        EXPECT_EQ(sc.size(), 3u) << "the key ended the wait and cleared the screen";
        EXPECT_EQ(sc[2], "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, RefusedOpen,
    ::testing::Values(RefusedCase{"RefusedForGood", "device open-denied\n", true, false},
                      RefusedCase{"SecondaryIdentityRefusedForGood",
                                  "device id=secondary open-denied\n", true, false},
                      // Three rounds, about 600 ms: udev catching up, not worth a word.
                      RefusedCase{"RefusedBriefly", "device deny-opens=3\n", false, true},
                      // Ten rounds, about two seconds: told, then the device is served as usual.
                      RefusedCase{"RefusedThenAllowed", "device deny-opens=10\n", true, true}),
    CaseName());

// Colour only for a terminal that wants it: NO_COLOR with any value turns it off. The screen is
// still cleared between passes. (A dumb terminal gets no escape sequence at all: see
// test_e2e_console.cpp.)
struct ColourCase {
    const char *name;
    std::map<std::string, std::string> env;
    bool colour;
    CASE_NAMED(ColourCase)
};

class Colour : public Romwrite, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(Colour, FollowsTheEnvironment)
{
    const ColourCase &c = GetParam();
    Launch launch;
    launch.env = c.env;
    PtySession &s = start(kGoodDevice, launch);
    EXPECT_SCREEN(s, kDisconnect, kPassTimeout);
    ASSERT_TRUE(s.send("q"));
    expect_clean_exit(kPassTimeout);

    std::string raw = s.raw();
    std::vector<std::string> sequences = escape_sequences(raw);
    size_t colours = std::count_if(sequences.begin(), sequences.end(),
                                   [](const std::string &seq) { return seq.back() == 'm'; });
    if (c.colour) {
        EXPECT_NE(raw.find(kGreen + crlf(kCrcOkBox) + kNormal), std::string::npos);
        EXPECT_NE(raw.find(kRed + crlf(kStatusNote) + kNormal), std::string::npos);
    } else {
        EXPECT_EQ(colours, 0u) << s.plain();
    }
    EXPECT_EQ(count(raw, kClearScreen), 2u) << "cleared before the wait and at detection";
    EXPECT_NE(s.plain().find(kCrcOkBox + std::string(kStatusNote) + kDisconnect),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Environment, Colour,
                         ::testing::Values(ColourCase{"Xterm", {}, true},
                                           ColourCase{"NoColorSet", {{"NO_COLOR", "1"}}, false},
                                           ColourCase{"NoColorZero", {{"NO_COLOR", "0"}}, false}),
                         CaseName());

}  // namespace
}  // namespace e2e
