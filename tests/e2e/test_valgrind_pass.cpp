// romwrite-virtual under valgrind's memcheck for a whole programming pass and the start of the
// next: no invalid access, no uninitialised value steering a decision, no leak.
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "fixture.h"
#include "firmware_image.h"

namespace e2e {
using namespace testkit;
namespace {

TEST_F(Romwrite, ProgrammingPassIsCleanUnderMemcheck)
{
    if (access(VALGRIND_BIN, X_OK) != 0)
        GTEST_SKIP() << VALGRIND_BIN << " is missing";
    std::string image = write_image("fw.bin", firmware(0x0207, 10000));
    Launch launch;
    launch.args = {image};
    launch.wrapper = {VALGRIND_BIN,          "--quiet",
                      "--error-exitcode=99", "--leak-check=full",
                      "--track-origins=yes", "--log-file=" + dir_.file("memcheck.log")};
    PtySession &s = start("device flash=empty unplug-probes=3\n", launch);

    // Under memcheck everything runs many times slower; the bounds are wide accordingly.
    EXPECT_SCREEN(s, kProgrammed, 60000);
    EXPECT_SCREEN(s, kCrcOkBox, 30000);
    EXPECT_SCREEN(s, kDisconnect, 30000);
    // The device leaves, and the next pass waits for another: a key ends the program there.
    EXPECT_SCREEN(s, kBanner, 30000);
    s.settle(500);
    ASSERT_TRUE(s.send("x"));
    ASSERT_TRUE(s.wait_exit(60000)) << s.failure();
    std::ifstream in(dir_.file("memcheck.log"));
    ASSERT_TRUE(in.is_open()) << "memcheck wrote no log: it never ran the program";
    std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(s.exited()) << s.status_text();
    EXPECT_EQ(s.exit_code(), 0) << report;
    EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace e2e
