// What a production bench meets that a single pass does not: a whole shift of devices served by
// one long-running romwrite, a bootloader whose hidraw node the operator may not open until the
// udev rule is in place, and other programs that hold a device or try to keep romwrite from it.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "boot_protocol.h"
#include "harness.h"
#include "resident.h"

namespace rig {

namespace {

// The operator's account in the locked-node scenario: no name needed, romwrite never asks.
const char *const kOperatorUser = "1000";
const char *const kOperatorGroupText = "1000";
const gid_t kOperatorGroup = 1000;

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned count_entries(const std::string &dir, const std::string &prefix)
{
    unsigned n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.' && std::string(e->d_name).rfind(prefix, 0) == 0)
                ++n;
        }
        closedir(d);
    }
    return n;
}

// What a long-running program could leak, and what the kernel could keep after an unplug.
struct Figures {
    bool taken = false;  // false when the program was never caught in a pause
    unsigned fds = 0;
    unsigned rss_kib = 0;   // every page mapped in, the libraries' shared ones included
    unsigned anon_kib = 0;  // of which the program's own: heap, stack, static data
    unsigned hidraw_nodes = 0;
};

// True while the process sleeps in a pause: between discovery rounds it holds only what it keeps
// for good, while a round has sysfs files and the udev context's descriptors open.
bool pausing(const std::string &proc)
{
    std::istringstream syscall(read_text(proc + "/syscall"));
    long number = -1;
    syscall >> number;
    // By this processor's numbers: glibc sleeps through either call, and on a 32-bit processor
    // through the one with 64-bit times where the kernel has it.
#ifdef SYS_nanosleep
    if (number == SYS_nanosleep)
        return true;
#endif
#ifdef SYS_clock_nanosleep_time64
    if (number == SYS_clock_nanosleep_time64)
        return true;
#endif
    return number == SYS_clock_nanosleep;
}

Figures take_figures(pid_t pid)
{
    Figures f;
    std::string proc = "/proc/" + std::to_string(pid);
    // A round takes milliseconds and the pause between rounds 200 ms: the figures are taken
    // within one pause when it is seen before and after.
    for (int waited = 0; waited < kShortWait; waited += 1) {
        if (pausing(proc)) {
            f.fds = count_entries(proc + "/fd", "");
            f.taken = pausing(proc);
            if (f.taken)
                break;
        }
        usleep(1000);
    }
    const testkit::Resident resident = testkit::resident_memory(std::to_string(pid));
    f.rss_kib = static_cast<unsigned>(std::max(resident.all_kib, 0L));
    f.anon_kib = static_cast<unsigned>(std::max(resident.anonymous_kib, 0L));
    f.hidraw_nodes = count_entries("/dev", "hidraw");
    return f;
}

// The number of passes: rig.endurance=N on the kernel's command line, else 100.
unsigned endurance_passes()
{
    std::istringstream cmdline(read_text("/proc/cmdline"));
    for (std::string word; cmdline >> word;) {
        if (word.rfind("rig.endurance=", 0) == 0) {
            unsigned long n = std::strtoul(word.c_str() + 14, nullptr, 10);
            if (n > 0)
                return static_cast<unsigned>(n);
        }
    }
    return 100;
}

// The hidraw node the kernel made for the HID device with this unique ID (the serial number), or
// empty while there is none.
std::string hidraw_node(const std::string &serial)
{
    std::string node;
    if (DIR *d = opendir("/sys/class/hidraw")) {
        while (dirent *e = readdir(d)) {
            std::string uevent =
                read_text(std::string("/sys/class/hidraw/") + e->d_name + "/device/uevent");
            if (e->d_name[0] != '.' &&
                uevent.find("\nHID_UNIQ=" + serial + "\n") != std::string::npos)
                node = std::string("/dev/") + e->d_name;
        }
        closedir(d);
    }
    struct stat st;
    return !node.empty() && stat(node.c_str(), &st) == 0 ? node : "";
}

// The kernel makes the node a moment after the device appears.
std::string wait_for_hidraw_node(const std::string &serial)
{
    for (int waited = 0; waited < kShortWait; waited += 10) {
        std::string node = hidraw_node(serial);
        if (!node.empty())
            return node;
        usleep(10000);
    }
    return "";
}

}  // namespace

// One romwrite serves a shift of devices, each created, programmed with a small image and
// unplugged. After pass 10 and after the last, with the program waiting for the next device,
// its descriptors, resident memory and the guest's hidraw nodes are taken: the descriptors must
// not grow, no node may outlive its device, and every device must hold the image.
int scenario_endurance(const Options &opt)
{
    Run run(opt, "endurance");
    const unsigned passes = endurance_passes();
    const unsigned early_pass = passes < 10 ? passes : 10;
    Firmware fw = make_firmware(16 * 1024, 0x0102, 6);
    std::string image = run.image_path(fw);
    Figures early, late;
    if (run.launch({image}))
        run.expect(kBanner);
    for (unsigned pass = 1; pass <= passes && run.ok(); ++pass) {
        DeviceIdentity identity;
        identity.serial = "E" + std::to_string(pass);
        if (run.attach(nullptr, identity) && run.plug() && run.expect_programmed())
            run.check_flash(fw);
        if (run.expect(kBanner)) {
            if (pass == early_pass)
                early = take_figures(run.session().pid());
            if (pass == passes)
                late = take_figures(run.session().pid());
        }
        if (!run.ok())
            run.place("pass " + std::to_string(pass));
    }
    run.quit_with_key();
    if (run.ok() && !(early.taken && late.taken))
        run.fail("romwrite was never seen pausing between discovery rounds");
    if (run.ok()) {
        long growth = static_cast<long>(late.rss_kib) - static_cast<long>(early.rss_kib);
        std::printf("RIG FIGURE endurance: %u passes; after pass %u: %u descriptors, %u KiB "
                    "resident, %u KiB of it its own; after pass %u: %u descriptors, %u KiB "
                    "resident (%+ld KiB), %u KiB of it its own; hidraw nodes left: %u\n",
                    passes, early_pass, early.fds, early.rss_kib, early.anon_kib, passes, late.fds,
                    late.rss_kib, growth, late.anon_kib, late.hidraw_nodes);
        std::printf("RIG FIGURE endurance passes=%u fds%u=%u fds%u=%u rss%u_kib=%u rss%u_kib=%u "
                    "anon%u_kib=%u anon%u_kib=%u hidraw_left=%u\n",
                    passes, early_pass, early.fds, passes, late.fds, early_pass, early.rss_kib,
                    passes, late.rss_kib, early_pass, early.anon_kib, passes, late.anon_kib,
                    late.hidraw_nodes);
        if (late.fds != early.fds) {
            run.fail("romwrite held " + std::to_string(early.fds) + " descriptors after pass " +
                     std::to_string(early_pass) + " and " + std::to_string(late.fds) +
                     " after pass " + std::to_string(passes));
        }
        if (late.hidraw_nodes != 0)
            run.fail(std::to_string(late.hidraw_nodes) + " hidraw nodes outlived their devices");
    }
    return run.report();
}

// The bootloader's node is root's with mode 0600, as the kernel makes it, and romwrite runs as
// an operator without root's rights: the waiting screen names the node and the reason hidapi
// gives. Then the node's group and mode change, as the udev rule's would, and the next discovery
// finds the device and the pass programs it.
int scenario_locked_node(const Options &opt)
{
    const std::string name = "locked-node";
    Run run(opt, name);
    Firmware fw = make_firmware(16 * 1024, 0x0108, 7);
    std::string image = run.image_path(fw);
    if (run.launch_as(kOperatorUser, kOperatorGroupText, {image}) && run.expect(kBanner) &&
        run.attach(nullptr))
        run.plug();
    std::string node;
    if (run.ok()) {
        node = wait_for_hidraw_node(run.transport().expected_serial());
        struct stat st;
        if (node.empty() || stat(node.c_str(), &st) != 0) {
            run.fail("the kernel made no hidraw node for the device");
        } else if (st.st_uid != 0 || (st.st_mode & 0777) != 0600) {
            run.fail(node + " is not root's with mode 0600");
        }
    }
    if (run.expect(unopenable(node, "Permission denied"))) {
        if (chown(node.c_str(), 0, kOperatorGroup) != 0 || chmod(node.c_str(), 0660) != 0)
            run.fail("cannot hand " + node + " to the operator's group");
    }
    if (run.expect_programmed())
        run.check_flash(fw);
    if (run.expect(kBanner))
        run.quit_with_key();
    return run.report();
}

// Two romwrite programs, two devices of one identity plugged in together, as on a bench with two
// consoles: each program serves one device, the one it names on its screen, and that device's
// flash holds that program's image. Without claims both take the first device hidapi finds.
int scenario_two_programs(const Options &opt)
{
    Run first(opt, "two-programs");
    Run second(opt, "two-programs-second");
    const Firmware images[2] = {make_firmware(64 * 1024, 0x0B00, 21),
                                make_firmware(40 * 1024, 0x0C00, 22)};
    const std::string serials[2] = {"A17-first", "A17-second"};
    Run *devices[2] = {&first, &second};  // each Run's device; its romwrite may serve the other
    for (int i = 0; i < 2; i++) {
        DeviceIdentity identity;
        identity.serial = serials[i];
        if (devices[i]->attach(nullptr, identity))
            devices[i]->launch({devices[i]->image_path(images[i])});
        devices[i]->expect(kBanner);
    }
    for (Run *run : devices)
        run->plug();
    // served[i]: the device whose serial program i names.
    int served[2] = {-1, -1};
    for (int i = 0; i < 2; i++) {
        Run &program = *devices[i];
        if (!(program.expect(kProgrammed, kProgrammingWait) && program.expect(kCrcOkBox) &&
              program.expect(kDisconnect)))
            continue;
        const std::string screen = program.session().plain();
        for (int d = 0; d < 2; d++) {
            if (screen.find("(65) " + serials[d] + "\n") != std::string::npos)
                served[i] = served[i] < 0 ? d : 2;
        }
        if (served[i] < 0 || served[i] > 1)
            program.fail("the screen names " + std::string(served[i] < 0 ? "no" : "both") +
                         " device serials");
    }
    if (first.ok() && second.ok() && served[0] == served[1])
        first.fail("both programs served " + serials[served[0]]);
    for (Run *run : devices)
        run->quit_with_key();
    if (first.ok() && second.ok()) {
        for (int i = 0; i < 2; i++) {
            Run &device = *devices[served[i]];
            device.check_blocks(static_cast<unsigned>(
                (images[i].payload.size() + BOOT_BLOCK_DATA_MAX - 1) / BOOT_BLOCK_DATA_MAX));
            device.check_flash(images[i]);
        }
    }
    if (!second.ok())
        first.note("second program or device: " + second.why());
    return first.report();
}

}  // namespace rig

namespace rig {

namespace {

// How many times `text` stands on `screen`.
size_t count_of(const std::string &screen, const std::string &text)
{
    size_t n = 0;
    for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1))
        ++n;
    return n;
}

// A process of another user, who may not open the device's node, that takes every claim on a
// hidraw node it can think of: the names a claim could be bound to in the abstract socket
// namespace, lock files in the folders every user may write to, and a lock on each node itself,
// tried again and again as nodes come. It runs until killed.
pid_t start_squatter(uid_t uid, gid_t gid)
{
    pid_t child = fork();
    if (child != 0)
        return child;
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        _exit(1);
    const char *const folders[] = {"/tmp", "/run/lock", "/var/lock", "/dev/shm"};
    for (int n = 0; n < 64; ++n) {
        const std::string node = "/dev/hidraw" + std::to_string(n);
        for (const char *prefix : {"romwrite-claim:", "romwrite:", "romwrite-lock:", ""}) {
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            std::string name = prefix + node;
            std::memcpy(address.sun_path + 1, name.data(), name.size());
            int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
            bind(fd, reinterpret_cast<const sockaddr *>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
        }
        for (const char *folder : folders) {
            for (const std::string &file :
                 {std::string(folder) + "/romwrite-hidraw" + std::to_string(n) + ".lock",
                  std::string(folder) + "/hidraw" + std::to_string(n) + ".lock"}) {
                int fd = open(file.c_str(), O_RDWR | O_CREAT, 0644);
                if (fd >= 0)
                    flock(fd, LOCK_EX | LOCK_NB);
            }
        }
    }
    for (const char *folder : folders) {
        int fd = open((std::string(folder) + "/romwrite.lock").c_str(), O_RDWR | O_CREAT, 0644);
        if (fd >= 0)
            flock(fd, LOCK_EX | LOCK_NB);
    }
    for (;;) {
        for (int n = 0; n < 64; ++n) {
            int fd = open(("/dev/hidraw" + std::to_string(n)).c_str(), O_RDONLY);
            if (fd >= 0)
                flock(fd, LOCK_EX | LOCK_NB);
        }
        usleep(20000);
    }
}

// Two romwrite programs, one device: the first serves it and keeps it, waiting for the unplug, in
// a network namespace of its own or stopped as Ctrl-Z stops it; the second, started then, must
// leave the device alone, name it once as used by another program, and serve it once the first
// has ended.
int held_by_first(const Options &opt, const std::string &name, bool own_network, bool stopped)
{
    Run first(opt, name);
    Run second(opt, name + "-second");
    Firmware images[2] = {make_firmware(16 * 1024, 0x0108, 7), make_firmware(24 * 1024, 0x0109, 8)};
    std::vector<std::string> args = {first.image_path(images[0])};
    bool launched = own_network ? first.launch_program("/proc/self/exe",
                                                       {"--own-network", opt.romwrite, args[0]})
                                : first.launch(args);
    if (launched && first.expect(kBanner) && first.attach(nullptr) && first.plug())
        first.expect_programmed();
    std::string node;
    if (first.ok()) {
        node = wait_for_hidraw_node(first.transport().expected_serial());
        if (node.empty())
            first.fail("the kernel made no hidraw node for the device");
    }
    if (first.ok() && stopped)
        first.session().kill_group(SIGSTOP);
    const std::string held = testkit::held_by_another("at " + node);
    if (first.ok() && second.launch({second.image_path(images[1])}) && second.expect(kBanner) &&
        second.expect(held)) {
        if (second.session().plain().find(kDetected) != std::string::npos)
            second.fail("the second program took the device the first one holds");
    }
    // The first program ends: the device is the second's.
    if (first.ok() && second.ok()) {
        if (stopped) {
            first.session().kill_group(SIGKILL);
            first.session().wait_exit(kShortWait);
        } else {
            first.quit_with_key();
        }
    }
    if (first.ok() && second.ok() && second.expect_programmed()) {
        size_t told = count_of(second.session().plain(), held);
        if (told != 1)
            second.fail("the device was named " + std::to_string(told) + " times");
        second.quit_with_key();
    }
    if (first.ok() && second.ok())
        first.check_flash(images[1]);
    if (!second.ok())
        first.fail("second program: " + second.why() + "\n" + second.session().plain());
    return first.report();
}

}  // namespace

// Another user's process, without access to the node, takes every claim it can guess before
// romwrite starts: romwrite, run as root, serves the device all the same.
int scenario_claim_squatter(const Options &opt)
{
    Run run(opt, "claim-squatter");
    pid_t squatter = start_squatter(1000, kOperatorGroup);
    Firmware fw = make_firmware(16 * 1024, 0x0108, 7);
    if (squatter < 0)
        run.fail("the other user's process did not start");
    if (run.launch({run.image_path(fw)}) && run.expect(kBanner) && run.attach(nullptr) &&
        run.plug() && run.expect_programmed())
        run.check_flash(fw);
    if (run.ok())
        run.quit_with_key();
    if (squatter > 0) {
        kill(squatter, SIGKILL);
        waitpid(squatter, nullptr, 0);
    }
    return run.report();
}

int scenario_claim_own_network(const Options &opt)
{
    return held_by_first(opt, "claim-own-network", true, false);
}

int scenario_claim_stopped(const Options &opt)
{
    return held_by_first(opt, "claim-stopped", false, true);
}

}  // namespace rig
