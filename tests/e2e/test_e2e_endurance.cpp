// The demo over a few dozen devices: romwrite-virtual with its built-in production line and the
// sample image, the real pass loop with its pauses, under a pseudo-terminal. Resident memory and
// open descriptors of the program, read from /proc, must be the same at the end as after the
// first round of the line: a device that has left gives back what it held.
#include "firmware_image.h"
#include "images.h"
#include "pty_session.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using e2e::PtySession;

// What the program holds, as its own /proc entries say.
struct Holding {
    long resident_kib = -1;
    int descriptors = -1;
};

Holding holding(pid_t pid)
{
    Holding h;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            h.resident_kib = std::strtol(line.c_str() + 6, nullptr, 10);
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
    e2e::TempDir dir;
    const std::string image = dir.file("sample-firmware.bin");
    ASSERT_TRUE(e2e::write_file(image, vdev::make_firmware_image(0x0207, 262144)));
    e2e::SessionOptions o;
    o.program = ROMWRITE_VIRTUAL_BIN;
    o.args = {image};
    o.cwd = dir.path();
    PtySession session(o);
    ASSERT_TRUE(session.start()) << session.failure();

    // Each sample is taken at the same point of a pass: the device has been verified and is
    // being asked to leave.
    Holding start, end;
    for (int served = 1; served <= kDevices; served++) {
        ASSERT_TRUE(session.expect("Please disconnect the device.", kPerPass))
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
    EXPECT_EQ(session.plain().find("WRONG CRC"), std::string::npos)
        << "every device of the line takes the sample image";
}

}  // namespace
