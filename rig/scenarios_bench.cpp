// What a production bench meets that a single pass does not: a whole shift of devices served by
// one long-running romwrite, and a bootloader whose hidraw node the operator may not open until
// the udev rule is in place.
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model_adapter.h"
#include "scenario.h"
#include "transport.h"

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

// A device of the shift: its bootloader and the transport that attaches it to the kernel.
struct Device {
    std::unique_ptr<Bootloader> model;
    std::unique_ptr<Transport> transport;  // after the model: goes first, so the model outlives
                                           // every report the transport hands it
    DeviceIdentity identity;

    // Creates the device and plugs it in; returns why not, or empty.
    std::string plug(const std::string &route, const std::string &serial)
    {
        model = std::make_unique<Bootloader>(nullptr);
        identity.name = "Rig Bootloader";
        identity.serial = serial;
        Bootloader *m = model.get();
        transport =
            make_route_transport(route, identity, [m](const Report &r) { return m->receive(r); });
        if (!transport)
            return "unknown route " + route;
        if (!transport->start())
            return "device side did not start: " + transport->error();
        if (!transport->plug())
            return "could not plug the device in: " + transport->error();
        return "";
    }

    // Unplugs it and checks what it took: the whole payload, every frame intact, every reply
    // accepted by the kernel. Returns why not, or empty.
    std::string unplug_and_check(const Firmware &fw)
    {
        if (!transport->unplug())
            return "could not unplug the device: " + transport->error();
        model->power_cycle();
        BridgeCounters c = transport->counters();
        if (model->malformed_frames() != 0)
            return std::to_string(model->malformed_frames()) + " frames reached the device damaged";
        if (c.input_errors != 0)
            return std::to_string(c.input_errors) + " replies were refused by the kernel";
        if (!transport->error().empty())
            return transport->error();
        if (model->flash(fw.payload.size()) != fw.payload)
            return "the flash does not hold the payload";
        return "";
    }
};

// romwrite under a pseudo-terminal, remembering the first thing that went wrong.
struct Screen {
    std::unique_ptr<e2e::PtySession> session;
    std::string why;
    unsigned warnings_before = dropped_report_warnings();

    bool launch(const Options &opt, const std::string &program, std::vector<std::string> args)
    {
        e2e::SessionOptions so;
        so.program = program;
        so.args = std::move(args);
        so.cwd = opt.work;
        session = std::make_unique<e2e::PtySession>(so);
        if (!session->start())
            why = "romwrite did not start: " + session->failure();
        return why.empty();
    }

    bool expect(const std::string &text, int timeout_ms = kShortWait)
    {
        if (why.empty() && !session->expect(text, timeout_ms))
            why = session->failure();
        return why.empty();
    }

    bool fail(const std::string &what)
    {
        if (why.empty())
            why = what;
        return false;
    }

    // One programming pass of a device that is already plugged in, up to the disconnect plea.
    bool expect_programmed()
    {
        return expect("\nVelorin device detected.\n") && expect("Programming FLASH") &&
               expect(kProgrammed, kProgrammingWait) && expect(kCrcOkBox) && expect(kDisconnect);
    }

    // Lost reports explain most other symptoms, so they are checked whatever else went wrong.
    void check_drops()
    {
        unsigned drops = dropped_report_warnings() - warnings_before;
        if (drops != 0)
            why = "the kernel dropped " + std::to_string(drops) + " output reports; " + why;
    }

    bool quit_with_key()
    {
        if (!why.empty())
            return false;
        session->send("q");
        if (!session->wait_exit(kShortWait))
            return fail("romwrite did not end after a key: " + session->failure());
        if (!session->exited() || session->exit_code() != 0)
            return fail("romwrite ended with " + session->status_text());
        return true;
    }
};

std::string write_image(const Options &opt, const std::string &name, const Firmware &fw)
{
    std::string path = opt.work + "/" + name + ".img";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(fw.file.data()),
              static_cast<std::streamsize>(fw.file.size()));
    return out ? path : "";
}

// What a long-running program could leak, and what the kernel could keep after an unplug.
struct Figures {
    bool taken = false;  // false when the program was never caught in a pause
    unsigned fds = 0;
    unsigned rss_kib = 0;
    unsigned hidraw_nodes = 0;
};

// True while the process sleeps in a pause: between discovery rounds it holds only what it keeps
// for good, while a round has sysfs files and the udev context's descriptors open.
bool pausing(const std::string &proc)
{
    std::istringstream syscall(read_text(proc + "/syscall"));
    long number = -1;
    syscall >> number;
    return number == 35 /* nanosleep */ || number == 230 /* clock_nanosleep */;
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
    std::istringstream status(read_text(proc + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            f.rss_kib = static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 10));
    }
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
    const std::string name = "endurance";
    const unsigned passes = endurance_passes();
    const unsigned early_pass = passes < 10 ? passes : 10;
    Firmware fw = make_firmware(16 * 1024, 0x0102, 6);
    std::string image = write_image(opt, name, fw);
    Screen screen;
    Figures early, late;
    if (image.empty())
        screen.fail("cannot write the image into " + opt.work);
    if (screen.why.empty() && screen.launch(opt, opt.romwrite, {image}))
        screen.expect(kBanner);
    for (unsigned pass = 1; pass <= passes && screen.why.empty(); ++pass) {
        Device device;
        std::string why = device.plug(opt.route, "E" + std::to_string(pass));
        if (why.empty() && screen.expect_programmed())
            why = device.unplug_and_check(fw);
        if (!why.empty())
            screen.fail(why);
        if (screen.expect(kBanner)) {
            if (pass == early_pass)
                early = take_figures(screen.session->pid());
            if (pass == passes)
                late = take_figures(screen.session->pid());
        }
        if (!screen.why.empty())
            screen.why = "pass " + std::to_string(pass) + ": " + screen.why;
    }
    screen.quit_with_key();
    screen.check_drops();
    if (screen.why.empty() && !(early.taken && late.taken))
        screen.fail("romwrite was never seen pausing between discovery rounds");
    if (screen.why.empty()) {
        long growth = static_cast<long>(late.rss_kib) - static_cast<long>(early.rss_kib);
        std::printf("RIG FIGURE endurance: %u passes; after pass %u: %u descriptors, %u KiB "
                    "resident; after pass %u: %u descriptors, %u KiB resident (%+ld KiB); "
                    "hidraw nodes left: %u\n",
                    passes, early_pass, early.fds, early.rss_kib, passes, late.fds, late.rss_kib,
                    growth, late.hidraw_nodes);
        std::printf("RIG FIGURE endurance passes=%u fds%u=%u fds%u=%u rss%u_kib=%u rss%u_kib=%u "
                    "hidraw_left=%u\n",
                    passes, early_pass, early.fds, passes, late.fds, early_pass, early.rss_kib,
                    passes, late.rss_kib, late.hidraw_nodes);
        if (late.fds != early.fds) {
            screen.fail("romwrite held " + std::to_string(early.fds) + " descriptors after pass " +
                        std::to_string(early_pass) + " and " + std::to_string(late.fds) +
                        " after pass " + std::to_string(passes));
        }
        if (late.hidraw_nodes != 0)
            screen.fail(std::to_string(late.hidraw_nodes) + " hidraw nodes outlived their devices");
    }
    return print_verdict(opt, name, screen.why, screen.session.get());
}

// The bootloader's node is root's with mode 0600, as the kernel makes it, and romwrite runs as
// an operator without root's rights: the waiting screen names the node and the reason hidapi
// gives. Then the node's group and mode change, as the udev rule's would, and the next discovery
// finds the device and the pass programs it.
int scenario_locked_node(const Options &opt)
{
    const std::string name = "locked-node";
    const std::string serial = "A17-" + name;
    Firmware fw = make_firmware(16 * 1024, 0x0108, 7);
    std::string image = write_image(opt, name, fw);
    Screen screen;
    Device device;
    if (image.empty())
        screen.fail("cannot write the image into " + opt.work);
    if (screen.why.empty() &&
        screen.launch(opt, "/proc/self/exe",
                      {"--as", kOperatorUser, kOperatorGroupText, opt.romwrite, image}) &&
        screen.expect(kBanner)) {
        std::string why = device.plug(opt.route, serial);
        if (!why.empty())
            screen.fail(why);
    }
    std::string node;
    if (screen.why.empty()) {
        node = wait_for_hidraw_node(serial);
        struct stat st;
        if (node.empty() || stat(node.c_str(), &st) != 0) {
            screen.fail("the kernel made no hidraw node for the device");
        } else if (st.st_uid != 0 || (st.st_mode & 0777) != 0600) {
            screen.fail(node + " is not root's with mode 0600");
        }
    }
    if (screen.expect("The device at " + node +
                      " cannot be opened: Permission denied. Install the udev rule "
                      "70-romwrite.rules (see man romwrite), then unplug the device and plug it "
                      "in again.\n")) {
        if (chown(node.c_str(), 0, kOperatorGroup) != 0 || chmod(node.c_str(), 0660) != 0)
            screen.fail("cannot hand " + node + " to the operator's group");
    }
    if (screen.expect_programmed()) {
        std::string why = device.unplug_and_check(fw);
        if (!why.empty())
            screen.fail(why);
    }
    if (screen.expect(kBanner))
        screen.quit_with_key();
    screen.check_drops();
    return print_verdict(opt, name, screen.why, screen.session.get());
}

}  // namespace rig
