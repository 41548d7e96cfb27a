// Two programs on one bench: each device is served by one program only, and each program's
// success is the success of its own image on its own device. The two programs play one world (the
// same scenario and device paths, ROMWRITE_VDEV_WORLD), each its own copy of it: what crosses from
// one to the other is only the claim each program puts on a device before it sends it anything,
// a lock on the device's node, which the world keeps as a file of its own folder. A device that
// the other program keeps is named once, and served once the other program lets it go.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <utility>

#include "fixture.h"
#include "scenario.h"

namespace e2e {
using namespace testkit;
namespace {

// One of the two programs and what it is given.
struct Program {
    std::string name;  // a, b: the program's files in the fixture's directory
    Bytes payload;
    std::unique_ptr<PtySession> session;
};

struct TwoProgramsCase {
    const char *name;
    const char *scenario;
    int served;  // programs that get a device at once; the other one waits for it
    CASE_NAMED(TwoProgramsCase)
};

class TwoPrograms : public Romwrite, public ::testing::WithParamInterface<TwoProgramsCase> {
protected:
    void launch(Program &b)
    {
        mkdir(dir_.file("flash-" + b.name).c_str(), 0755);
        Launch l = program_;
        l.args = {path_for(l.host, write_image(b.name + ".bin", b.payload))};
        l.cwd = dir_.path();
        l.env = {{"ROMWRITE_VDEV_SCENARIO", path_for(l.host, dir_.file("scenario.txt"))},
                 {"ROMWRITE_VDEV_LOG", path_for(l.host, dir_.file(b.name + ".log"))},
                 {"ROMWRITE_VDEV_FLASH_DIR", path_for(l.host, dir_.file("flash-" + b.name))},
                 {"ROMWRITE_VDEV_WORLD", world()},
                 // The world's folder in the fixture's, which goes with it.
                 {"TMPDIR", dir_.path()}};
        b.session = std::make_unique<PtySession>(session_options(l));
        ASSERT_TRUE(b.session->start()) << b.session->failure();
    }

    static std::string world() { return "e2e-two-" + std::to_string(getpid()); }

    // The path through which both programs claim device `n`.
    std::string node(int n) const
    {
        return dir_.path() + "/romwrite-vdev-" + std::to_string(getuid()) + "/" + world() +
               "/hidraw" + std::to_string(n - 1);
    }

    // Waits until `b` has opened device `n` `count` times in all.
    bool wait_for_opens(const Program &b, int n, size_t count) const
    {
        const std::string word = "open dev=" + std::to_string(n) + " result=ok";
        for (int tries = 0; tries < 800 && lines(b, word).size() < count; tries++)
            usleep(10000);
        return lines(b, word).size() >= count;
    }

    std::vector<std::string> lines(const Program &b, const std::string &word) const
    {
        std::vector<std::string> out;
        std::ifstream in(dir_.file(b.name + ".log"));
        for (std::string line; std::getline(in, line);)
            if (line.find(word) != std::string::npos)
                out.push_back(line);
        return out;
    }

    // The devices that received a frame from this program.
    std::set<int> framed(const Program &b) const
    {
        std::set<int> devices;
        for (const auto &l : lines(b, "frame dev="))
            devices.insert(std::stoi(field(l, "dev")));
        return devices;
    }

    Bytes flash(const Program &b, int device) const
    {
        std::ifstream in(dir_.file("flash-" + b.name + "/dev" + std::to_string(device) + ".bin"),
                         std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_P(TwoPrograms, EachDeviceIsWrittenByOneProgramWithItsOwnImage)
{
    const TwoProgramsCase &c = GetParam();
    write_file("scenario.txt", Bytes(c.scenario, c.scenario + strlen(c.scenario)));
    Program a{"a", firmware(0x0B00, 9000, 11), nullptr};
    Program b{"b", firmware(0x0C00, 5000, 12), nullptr};
    launch(a);
    launch(b);
    Program *programs[] = {&a, &b};

    // Both programs find a device at once; the one that loses the race on a device takes the
    // other, or, with one device only, goes on waiting.
    int done = 0;
    for (Program *p : programs) {
        if (p->session->expect(kDisconnect, kPassTimeout))
            done++;
    }
    ASSERT_EQ(done, c.served) << a.session->plain() << "\n---\n" << b.session->plain();
    Program *waiting = nullptr;
    for (Program *p : programs)
        if (framed(*p).empty())
            waiting = p;
    Program *serving = waiting == &a ? &b : &a;
    const std::string held = held_by_another("at " + node(1));
    if (c.served == 1) {
        ASSERT_NE(waiting, nullptr) << "both programs sent frames to the one device";
        // Kept by the other program for about two seconds: named once, and once only however
        // long it stays so.
        EXPECT_SCREEN(*waiting->session, held, kPassTimeout);
        size_t seen = lines(*waiting, "open dev=1 result=ok").size();
        ASSERT_TRUE(wait_for_opens(*waiting, 1, seen + 15));
        std::vector<std::string> shown = screens(waiting->session->raw());
        EXPECT_EQ(shown.back(), kBanner + held) << waiting->session->plain();
        EXPECT_TRUE(framed(*waiting).empty());
        // The other program ends: the device is served by the one that waited.
        ASSERT_TRUE(serving->session->send("q"));
        ASSERT_TRUE(serving->session->wait_exit(kPassTimeout)) << serving->session->failure();
        EXPECT_SCREEN(*waiting->session, kDisconnect, kPassTimeout);
    }
    for (Program *p : programs) {
        EXPECT_EQ(p->session->plain().find(held) == std::string::npos, p != waiting)
            << p->session->plain();
        if (!p->session->exited()) {
            ASSERT_TRUE(p->session->send("q"));
            ASSERT_TRUE(p->session->wait_exit(kPassTimeout)) << p->session->failure();
        }
        EXPECT_EQ(p->session->exit_code(), 0);
    }

    std::set<int> all;
    for (Program *p : programs) {
        std::set<int> devices = framed(*p);
        ASSERT_EQ(devices.size(), 1u) << p->name << " sent frames to several devices, or none";
        int device = *devices.begin();
        // With one device, the program that waited serves it after the other.
        EXPECT_TRUE(all.insert(device).second || c.served == 1)
            << "device " << device << " written by both";
        EXPECT_EQ(flash(*p, device), padded(p->payload, 0, p->payload.size()));
        // The screen names the device it serves.
        std::string serial = vdev::default_serial(device);
        EXPECT_NE(p->session->plain().find("Serial Number String:   (65) " + serial),
                  std::string::npos)
            << p->session->plain();
        EXPECT_NE(p->session->plain().find(kProgrammed), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Bench, TwoPrograms,
                         ::testing::Values(TwoProgramsCase{"TwoDevicesAttachedTogether",
                                                           "device\ndevice together\n", 2},
                                           TwoProgramsCase{"OneDevice", "device\n", 1}),
                         CaseName());

}  // namespace
}  // namespace e2e
