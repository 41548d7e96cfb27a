// Holds the project's udev rule against the nodes a real kernel makes, with Debian's own udev
// daemon applying it (started by rig/udev-guest before this runs).
//
// With the rule as packaged, the bootloader's hidraw node must carry the uaccess tag, which is all
// the rule can do here: turning the tag into an access list is the login manager's work, and the
// guest has none. A keyboard-like device of the second identity's vendor (a vendor ID shared by
// many makers) and the neighbouring product stays untagged. With the file's commented
// alternative switched on in a copy under /etc/udev/rules.d, which overrides the packaged file by
// its name, the node gets the group and mode 0660: the production romwrite, run as a bench user
// in that group, completes a status pass, and the same user outside the group is told that the
// node cannot be opened.
#include "udev_checks.h"

#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "device_ids.h"
#include "keyboard.h"
#include "harness.h"
#include "images.h"

namespace rig {

namespace {

// The bench user of these checks, and the group the rule copy names (rig/udev-guest writes it into
// /etc/group under this number).
constexpr uid_t kBenchUser = 1300;
constexpr gid_t kBenchGroup = 1300;
constexpr gid_t kRuleGroup = 1301;

const char *const kGroupRuleCopy = "/usr/local/share/romwrite-rig/70-romwrite-group.rules";
const char *const kAdminRule = "/etc/udev/rules.d/70-romwrite.rules";
const char *const kUdevLog = "/tmp/udevd.log";

// Under software emulation udev and the USB host are slow; these bound each wait generously.
constexpr int kNodeWait = 20000;
constexpr int kScreenWait = 20000;

// The other device: vendor 16D0 is shared by many small makers, so a rule that matched on the
// vendor alone, or on a product prefix, would hand this keyboard to the operator too.
constexpr uint16_t kOtherVendor = 0x16D0;
constexpr uint16_t kOtherProduct = 0x5545;

std::string id_text(uint16_t vendor, uint16_t product)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04x:%04x", vendor, product);
    return buf;
}

std::string run_command(const std::string &command, int *status = nullptr)
{
    std::string out;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    if (status)
        *status = rc;
    return out;
}

// Runs udevadm with `args`; false, with what it said in `why`, when it fails.
bool udevadm(const std::string &args, std::string &why)
{
    int rc = 0;
    std::string out = run_command("udevadm " + args, &rc);
    if (rc != 0)
        why = "udevadm " + args + " failed: " + out;
    return rc == 0;
}

// Waits until udev has handled every event the kernel has sent so far.
bool udev_settle(std::string &why)
{
    return udevadm("settle --timeout=60", why);
}

bool udev_reload(std::string &why)
{
    return udevadm("control --reload", why);
}

// The hidraw node of the HID device with these IDs on any bus ("/dev/hidrawN"), or "". The HID
// device's sysfs name is BUS:VVVV:PPPP.NNNN, as the rule's KERNELS match sees it.
std::string hidraw_node(uint16_t vendor, uint16_t product)
{
    char ids[16];
    std::snprintf(ids, sizeof ids, ":%04X:%04X.", vendor, product);
    std::string found;
    if (DIR *d = opendir("/sys/class/hidraw")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::string link = std::string("/sys/class/hidraw/") + e->d_name + "/device";
            char target[PATH_MAX];
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = 0;
            if (std::strstr(target, ids)) {
                found = std::string("/dev/") + e->d_name;
                break;
            }
        }
        closedir(d);
    }
    return found;
}

// Waits for the node of these IDs to appear (or, with `present` false, to go) in sysfs and /dev,
// then for udev to have handled it.
bool await_node(uint16_t vendor, uint16_t product, bool present, std::string &node,
                std::string &why)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNodeWait);
    for (;;) {
        node = hidraw_node(vendor, product);
        struct stat st;
        bool there = !node.empty() && stat(node.c_str(), &st) == 0;
        if (there == present)
            return udev_settle(why);
        if (std::chrono::steady_clock::now() >= until) {
            why = "the hidraw node of " + id_text(vendor, product) +
                  (present ? " never appeared" : " never went");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The node's udev tags as `udevadm info` reports them (":uaccess:" and the like).
std::string node_tags(const std::string &node)
{
    std::string props = "\n" + run_command("udevadm info --query=property --name=" + node);
    size_t at = props.find("\nTAGS=");
    if (at == std::string::npos)
        return "";
    at += 6;
    return props.substr(at, props.find('\n', at) - at);
}

bool tagged_uaccess(const std::string &node)
{
    return node_tags(node).find(":uaccess:") != std::string::npos;
}

// "0660" when the node belongs to the rule's group with that mode; otherwise "GID:MODE" as found.
std::string group_mode(const std::string &node)
{
    struct stat st;
    if (stat(node.c_str(), &st) != 0)
        return "missing";
    char buf[32];
    if (st.st_gid == kRuleGroup) {
        std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    } else {
        std::snprintf(buf, sizeof buf, "%u:%04o", static_cast<unsigned>(st.st_gid),
                      static_cast<unsigned>(st.st_mode & 07777));
    }
    return buf;
}

bool in_rule_group(const std::string &node)
{
    struct stat st;
    return stat(node.c_str(), &st) == 0 && st.st_gid == kRuleGroup;
}

bool copy_file(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    if (!in)
        return false;
    testkit::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return testkit::write_file(to, bytes);
}

// The keyboard, unplugged when the scenario ends.
class Keyboard {
public:
    ~Keyboard() { unplug(); }

    bool plug(std::string &why)
    {
        fd_ = plug_keyboard(kOtherVendor, kOtherProduct, "Rig Keyboard", why);
        return fd_ >= 0;
    }

    // Closing /dev/uhid destroys the device.
    void unplug()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// What one identity on one bus showed. Starts at the failing values, so a check that never ran
// shows as failed.
struct Verdict {
    bool uaccess = false;
    bool other_tagged = true;
    std::string group_mode = "unchecked";
    bool other_group = true;
    bool group_pass = false;
    bool outsider_refused = false;

    // What went wrong, in words; empty when the rule did all it says and no more.
    std::string faults() const
    {
        std::string f;
        if (!uaccess)
            f += "; the node has no uaccess tag";
        if (other_tagged)
            f += "; the other device's node has the uaccess tag";
        if (group_mode != "0660")
            f += "; with the group rule the node is " + group_mode + ", not the group's with 0660";
        if (other_group)
            f += "; with the group rule the other device's node is in the group";
        if (!group_pass)
            f += "; a member of the group got no status pass";
        if (!outsider_refused)
            f += "; a user outside the group was not refused";
        return f;
    }
};

// The bootloader of this identity, holding good firmware, plugged in on the bus; its node is
// handled by udev when this returns true.
bool plug(Run &run, const Firmware &fw, device_id id, std::string &node)
{
    DeviceIdentity identity;
    identity.vendor = id.vendor;
    identity.product = id.product;
    identity.serial = "U13-" + id_text(id.vendor, id.product);
    if (!run.attach(&fw, identity) || !run.plug())
        return false;
    std::string why;
    if (!await_node(id.vendor, id.product, true, node, why)) {
        run.fail(why);
        return false;
    }
    return true;
}

void unplug(Run &run, device_id id)
{
    if (run.ok() && run.transport().plugged())
        run.unplug();
    std::string node, why;
    if (run.ok() && !await_node(id.vendor, id.product, false, node, why))
        run.fail(why);
}

// A user in the rule's group: the device opens and a whole status pass runs.
bool member_passes(Run &run)
{
    bool passed = run.launch_as(std::to_string(kBenchUser),
                                std::to_string(kBenchGroup) + "," + std::to_string(kRuleGroup), {},
                                "a member of the group") &&
                  run.expect(kDetected, kScreenWait) &&
                  run.expect(firmware_version("1.3"), kScreenWait) &&
                  run.expect(testkit::kCrcOkBox, kScreenWait) &&
                  run.expect(testkit::kStatusNote, kScreenWait) &&
                  run.expect(testkit::kDisconnect, kScreenWait) && run.quit_with_key();
    if (passed && run.session().plain().find(kUnopenableAfterNode) != std::string::npos) {
        run.fail("romwrite run by a member of the group said the node cannot be opened");
        passed = false;
    }
    return passed;
}

// The same user outside the group: romwrite names the node and the kernel's reason.
bool outsider_refused(Run &run, const std::string &node)
{
    return run.launch_as(std::to_string(kBenchUser), std::to_string(kBenchGroup), {},
                         "a user outside the group") &&
           run.expect(unopenable(node, "Permission denied"), kScreenWait) && run.quit_with_key();
}

std::string tail_of_file(const std::string &path, size_t max)
{
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > max ? text.substr(text.size() - max) : text;
}

}  // namespace

int run_udev_scenario(const Options &opt, const std::string &bus)
{
    const device_id *ids = DEVICE_IDS;
    Verdict verdicts[DEVICE_ID_COUNT];
    Run run(opt, bus);
    run.use_bus(bus);
    const Firmware fw = make_firmware(16 * 1024, 0x0103, 13);
    Keyboard keyboard;
    std::string why, node, other;

    if (bus != "uhid" && bus != "usb")
        run.fail("no such bus");

    // Puts the rule as packaged, or its group alternative in a copy that overrides the packaged
    // file by name, in force, and plugs the keyboard in under it.
    auto start_phase = [&](bool alternative) {
        if (!run.ok())
            return false;
        bool placed = alternative ? copy_file(kGroupRuleCopy, kAdminRule)
                                  : unlink(kAdminRule) == 0 || errno == ENOENT;
        if (!placed) {
            run.fail(std::string("cannot put the rule in place in ") + kAdminRule);
            return false;
        }
        if (!udev_reload(why) || !keyboard.plug(why) ||
            !await_node(kOtherVendor, kOtherProduct, true, other, why)) {
            run.fail(why);
            return false;
        }
        return true;
    };
    auto end_phase = [&] {
        keyboard.unplug();
        if (run.ok() && !await_node(kOtherVendor, kOtherProduct, false, other, why))
            run.fail(why);
    };

    // The rule as packaged: the tag on the bootloader, none on the keyboard.
    if (start_phase(false)) {
        for (Verdict &v : verdicts)
            v.other_tagged = tagged_uaccess(other);
    }
    for (unsigned i = 0; i < DEVICE_ID_COUNT && run.ok(); ++i) {
        if (plug(run, fw, ids[i], node))
            verdicts[i].uaccess = tagged_uaccess(node);
        unplug(run, ids[i]);
    }
    end_phase();

    // The group and mode on the bootloader's node, and what they let each user do.
    if (start_phase(true)) {
        for (Verdict &v : verdicts)
            v.other_group = in_rule_group(other);
    }
    for (unsigned i = 0; i < DEVICE_ID_COUNT && run.ok(); ++i) {
        if (plug(run, fw, ids[i], node)) {
            verdicts[i].group_mode = group_mode(node);
            verdicts[i].group_pass = member_passes(run);
            verdicts[i].outsider_refused = run.ok() && outsider_refused(run, node);
        }
        unplug(run, ids[i]);
    }
    end_phase();
    unlink(kAdminRule);
    if (!udev_reload(why))
        run.fail(why);

    // The first thing that stopped the checks leads; what the finished ones found follows.
    for (unsigned i = 0; i < DEVICE_ID_COUNT; ++i) {
        const Verdict &v = verdicts[i];
        std::printf("udev route=%s id=%s uaccess=%d other_tagged=%d group_mode=%s other_group=%d "
                    "group_pass=%d outsider_refused=%d\n",
                    bus.c_str(), id_text(ids[i].vendor, ids[i].product).c_str(), v.uaccess,
                    v.other_tagged, v.group_mode.c_str(), v.other_group, v.group_pass,
                    v.outsider_refused);
        std::string f = v.faults();
        if (!f.empty())
            run.note(id_text(ids[i].vendor, ids[i].product) + ":" + f.substr(1));
    }
    return run.report("---- udevd's log, last part ----\n" + tail_of_file(kUdevLog, 1500) +
                      "\n---- end ----\n");
}

int run_as_user(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: rig-guest --as UID GID[,GID...] PROGRAM [ARG...]\n");
        return 2;
    }
    uid_t uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    std::vector<gid_t> gids;
    for (char *p = argv[3]; *p;) {
        gids.push_back(static_cast<gid_t>(std::strtoul(p, &p, 10)));
        if (*p == ',')
            ++p;
        else if (*p)
            break;
    }
    if (gids.empty()) {
        std::fprintf(stderr, "rig-guest --as: no group\n");
        return 2;
    }
    // Supplementary groups first: after setuid there is no right left to set them.
    if (setgroups(gids.size() - 1, gids.data() + 1) != 0 || setgid(gids[0]) != 0 ||
        setuid(uid) != 0) {
        std::perror("rig-guest --as");
        return 126;
    }
    execv(argv[4], argv + 4);
    std::perror(argv[4]);
    return 127;
}

}  // namespace rig
