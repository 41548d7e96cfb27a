// A device's claim: one holder at a time, nothing left behind, and gone with the process that held
// it however it ended, a kill included.
#include "system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// A path of this test's own, so that no other claim on the machine meets it.
std::string own_path(const std::string &name)
{
    return "/dev/hidraw-test-" + std::to_string(getpid()) + "-" + name;
}

TEST(Claim, OneHolderAtATimeAndFreeOnceReleased)
{
    // A path too long for a socket's name is claimed by its hash, as firmly.
    for (const std::string &path : {own_path("short"), own_path(std::string(200, 'x'))}) {
        device_claim held = DEVICE_CLAIM_NONE, again = DEVICE_CLAIM_NONE;
        ASSERT_TRUE(device_claim_take(path.c_str(), &held)) << path;
        ASSERT_NE(held, DEVICE_CLAIM_NONE);
        EXPECT_FALSE(device_claim_take(path.c_str(), &again)) << "a second claim on " << path;
        EXPECT_EQ(again, DEVICE_CLAIM_NONE);
        // Another device's claim is its own.
        device_claim other = DEVICE_CLAIM_NONE;
        EXPECT_TRUE(device_claim_take((path + "1").c_str(), &other));
        device_claim_release(other);
        device_claim_release(held);
        ASSERT_TRUE(device_claim_take(path.c_str(), &again)) << "released, yet still held";
        device_claim_release(again);
    }
}

// The process that holds a claim is killed: the claim goes with it.
TEST(Claim, EndsWithAKilledHolder)
{
#ifdef ROMWRITE_TESTS_EMULATED
    // The claim's end is the kernel's, the same on every architecture: the native build shows it.
    GTEST_SKIP() << "a forked child does not run under the user-mode emulator";
#endif
    const std::string path = own_path("killed");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        device_claim claim = DEVICE_CLAIM_NONE;
        char taken = device_claim_take(path.c_str(), &claim) ? 'y' : 'n';
        if (write(ready[1], &taken, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char taken = 0;
    ASSERT_EQ(read(ready[0], &taken, 1), 1);
    close(ready[0]);
    ASSERT_EQ(taken, 'y');
    device_claim mine = DEVICE_CLAIM_NONE;
    EXPECT_FALSE(device_claim_take(path.c_str(), &mine)) << "the child's claim was not seen";
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(device_claim_take(path.c_str(), &mine)) << "the claim outlived its holder";
    device_claim_release(mine);
}

}  // namespace
