// A device's claim: one holder at a time, taken through the device itself, nothing left behind,
// and gone with the process that held it however it ended, a kill included.
#include "system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "pty_session.h"

namespace {

// Files of this test's own standing in for device nodes, as the virtual device's do.
class Claim : public ::testing::Test {
protected:
    std::string node(const std::string &name)
    {
        std::string path = dir_.file(name);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << path;
        close(fd);
        return path;
    }

    testkit::TempDir dir_;
};

TEST_F(Claim, OneHolderAtATimeAndFreeOnceReleased)
{
    const std::string path = node("hidraw0");
    device_claim held = DEVICE_CLAIM_NONE, again = DEVICE_CLAIM_NONE;
    ASSERT_EQ(device_claim_take(path.c_str(), &held), DEVICE_CLAIM_TAKEN);
    ASSERT_NE(held, DEVICE_CLAIM_NONE);
    EXPECT_EQ(device_claim_take(path.c_str(), &again), DEVICE_CLAIM_HELD);
    EXPECT_EQ(again, DEVICE_CLAIM_NONE);
    // Another device's claim is its own.
    device_claim other = DEVICE_CLAIM_NONE;
    EXPECT_EQ(device_claim_take(node("hidraw1").c_str(), &other), DEVICE_CLAIM_TAKEN);
    device_claim_release(other);
    device_claim_release(held);
    ASSERT_EQ(device_claim_take(path.c_str(), &again), DEVICE_CLAIM_TAKEN)
        << "released, yet still held";
    device_claim_release(again);
}

// Only a program that may open the device can claim it: no name elsewhere stands for the device,
// so whoever cannot reach it can neither take its claim nor keep others from it. The node is
// this user's with mode 0600, as the kernel makes root's; as root, another user tries.
TEST_F(Claim, OnlyThroughTheDeviceItself)
{
    device_claim claim = DEVICE_CLAIM_NONE;
    EXPECT_EQ(device_claim_take(dir_.file("absent").c_str(), &claim), DEVICE_CLAIM_DENIED);
    EXPECT_EQ(claim, DEVICE_CLAIM_NONE);
#ifdef ROMWRITE_TESTS_EMULATED
    GTEST_SKIP() << "a forked child does not run under the user-mode emulator";
#endif
    const std::string path = node("hidraw2");
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0) << "the node itself, not its folder, refuses";
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(path.c_str(), 0), 0);
    }
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(1);
        device_claim mine = DEVICE_CLAIM_NONE;
        char taken = static_cast<char>('0' + device_claim_take(path.c_str(), &mine));
        _exit(write(result[1], &taken, 1) == 1 ? 0 : 1);
    }
    close(result[1]);
    char taken = 0;
    EXPECT_EQ(read(result[0], &taken, 1), 1);
    close(result[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(taken, '0' + DEVICE_CLAIM_DENIED);
    // Its owner claims it all the same.
    chmod(path.c_str(), 0600);
    ASSERT_EQ(device_claim_take(path.c_str(), &claim), DEVICE_CLAIM_TAKEN);
    device_claim_release(claim);
}

// The process that holds a claim is killed: the claim goes with it.
TEST_F(Claim, EndsWithAKilledHolder)
{
#ifdef ROMWRITE_TESTS_EMULATED
    // The claim's end is the kernel's, the same on every architecture: the native build shows it.
    GTEST_SKIP() << "a forked child does not run under the user-mode emulator";
#endif
    const std::string path = node("hidraw3");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        device_claim claim = DEVICE_CLAIM_NONE;
        char taken = device_claim_take(path.c_str(), &claim) == DEVICE_CLAIM_TAKEN ? 'y' : 'n';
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
    EXPECT_EQ(device_claim_take(path.c_str(), &mine), DEVICE_CLAIM_HELD)
        << "the child's claim was not seen";
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(device_claim_take(path.c_str(), &mine), DEVICE_CLAIM_TAKEN)
        << "the claim outlived its holder";
    device_claim_release(mine);
}

}  // namespace
