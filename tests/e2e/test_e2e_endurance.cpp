// The demo over a few dozen devices: romwrite-virtual with its built-in production line and the
// sample image, the real pass loop with its pauses, under a pseudo-terminal. Resident memory and
// open descriptors of the program, read from /proc, must be the same at the end as after the
// first round of the line: a device that has left gives back what it held.
#include "firmware_image.h"
#include "images.h"
#include "launch.h"
#include "pty_session.h"
#include "resident.h"
#include "screen_texts.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <string>

namespace {

using testkit::PtySession;

// What the program holds, as its own /proc entries say.
struct Holding {
    long resident_kib = -1;
    int descriptors = -1;
};

Holding holding(pid_t pid)
{
    Holding h;
    h.resident_kib = testkit::resident_memory(std::to_string(pid)).all_kib;
    if (DIR *fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        h.descriptors = 0;
        while (dirent *e = readdir(fds))
            h.descriptors += e->d_name[0] != '.';
        closedir(fds);
    }
    return h;
}

constexpr int kRound = 3;     // devices in one round of the built-in line
constexpr int kDevices = 33;  // eleven rounds: about a minute with the program's pauses
constexpr int kPerPass = 10000;

TEST(Endurance, TheDemoHoldsItsMemoryAndDescriptorsOverAFewDozenDevices)
{
    testkit::TempDir dir;
    const std::string image = dir.file("sample-firmware.bin");
    ASSERT_TRUE(testkit::write_file(image, vdev::make_firmware_image(0x0207, 262144)));
    testkit::Launch launch;
    launch.program = ROMWRITE_VIRTUAL_BIN;
    launch.args = {image};
    launch.cwd = dir.path();
    PtySession session(testkit::session_options(launch));
    ASSERT_TRUE(session.start()) << session.failure();

    // Each sample is taken at the same point of a pass: the device has been verified and is
    // being asked to leave.
    Holding start, end;
    for (int served = 1; served <= kDevices; served++) {
        ASSERT_TRUE(session.expect(testkit::kDisconnect, kPerPass))
            << "device " << served << ": " << session.failure();
        if (served == kRound)
            start = holding(session.pid());
    }
    end = holding(session.pid());
    ASSERT_TRUE(session.send("q"));
    EXPECT_TRUE(session.wait_exit(kPerPass)) << session.failure();

    std::printf("romwrite-virtual after %d devices: %ld KiB resident, %d descriptors; after %d: "
                "%ld KiB, %d descriptors\n",
                kRound, start.resident_kib, start.descriptors, kDevices, end.resident_kib,
                end.descriptors);
    ASSERT_GT(start.resident_kib, 0) << "no /proc entry for the program";
    EXPECT_LE(end.resident_kib - start.resident_kib, 2048) << "KiB kept by devices that have left";
    EXPECT_EQ(end.descriptors, start.descriptors);
    EXPECT_EQ(session.plain().find(testkit::kWrongCrcBox), std::string::npos)
        << "every device of the line takes the sample image";
}

}  // namespace
