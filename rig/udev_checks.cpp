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
#include "model_adapter.h"
#include "pty_session.h"
#include "screen_texts.h"
#include "transport.h"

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
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in && out;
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

class Check {
public:
    Check(const std::string &bus, const std::string &romwrite, const std::string &work)
        : bus_(bus), romwrite_(romwrite), work_(work)
    {
    }

    void fail(const std::string &why)
    {
        if (why_.empty())
            why_ = why;
    }
    bool ok() const { return why_.empty(); }
    const std::string &why() const { return why_; }

    // The bootloader of this identity, holding good firmware, plugged in on the bus; its node is
    // handled by udev when this returns true.
    bool plug(device_id id)
    {
        model_ = std::make_unique<Bootloader>(&firmware_);
        DeviceIdentity identity;
        identity.vendor = id.vendor;
        identity.product = id.product;
        identity.name = "Rig Bootloader";
        identity.serial = "U13-" + id_text(id.vendor, id.product);
        Bootloader *model = model_.get();
        ReportHandler handler = [model](const Report &r) { return model->receive(r); };
        transport_ = make_route_transport(bus_, identity, handler);
        if (!transport_->start() || !transport_->plug()) {
            fail("the bootloader " + id_text(id.vendor, id.product) +
                 " did not attach: " + transport_->error());
            return false;
        }
        std::string why;
        if (!await_node(id.vendor, id.product, true, node_, why)) {
            fail(why);
            return false;
        }
        return true;
    }

    bool unplug(device_id id)
    {
        if (transport_ && transport_->plugged() && !transport_->unplug())
            fail("the bootloader did not detach: " + transport_->error());
        transport_.reset();
        std::string node, why;
        if (ok() && !await_node(id.vendor, id.product, false, node, why))
            fail(why);
        return ok();
    }

    const std::string &node() const { return node_; }

    // romwrite in status mode as the bench user with these groups, under a terminal of its own.
    std::unique_ptr<e2e::PtySession> launch(const std::string &groups)
    {
        char self[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        self[n > 0 ? n : 0] = 0;
        e2e::SessionOptions so;
        so.program = self;
        so.args = {"--as", std::to_string(kBenchUser), groups, romwrite_};
        so.cwd = work_;
        auto session = std::make_unique<e2e::PtySession>(so);
        if (!session->start()) {
            fail("romwrite did not start: " + session->failure());
            return nullptr;
        }
        return session;
    }

    // A key ends romwrite, at once while it waits for a device and at the disconnect wait.
    bool quit(e2e::PtySession &session, const std::string &who)
    {
        session.send("q");
        if (!session.wait_exit(kScreenWait) || !session.exited() || session.exit_code() != 0) {
            fail("romwrite run by " + who +
                 " did not end with status 0 after a key: " + session.status_text());
            return false;
        }
        return true;
    }

    bool expect(e2e::PtySession &session, const std::string &text, const std::string &who)
    {
        if (session.expect(text, kScreenWait))
            return true;
        fail("romwrite run by " + who + ": " + session.failure());
        std::string tail = session.plain();
        if (tail.size() > 600)
            tail = tail.substr(tail.size() - 600);
        screen_ = tail;
        return false;
    }

    // A user in the rule's group: the device opens and a whole status pass runs.
    bool member_passes()
    {
        const std::string who = "a member of the group";
        auto s = launch(std::to_string(kBenchGroup) + "," + std::to_string(kRuleGroup));
        if (!s)
            return false;
        bool passed = expect(*s, "\nVelorin device detected.\n", who) &&
                      expect(*s, "Firmware version:       1.3\n", who) &&
                      expect(*s, e2e::kCrcOkBox, who) && expect(*s, e2e::kStatusNote, who) &&
                      expect(*s, e2e::kDisconnect, who) && quit(*s, who);
        if (passed && s->plain().find("cannot be opened") != std::string::npos) {
            fail("romwrite run by " + who + " said the node cannot be opened");
            passed = false;
        }
        return passed;
    }

    // The same user outside the group: romwrite names the node and the kernel's reason.
    bool outsider_refused()
    {
        const std::string who = "a user outside the group";
        auto s = launch(std::to_string(kBenchGroup));
        if (!s)
            return false;
        return expect(*s, "The device at " + node_ + " cannot be opened: Permission denied.",
                      who) &&
               quit(*s, who);
    }

    const std::string &screen() const { return screen_; }

private:
    std::string bus_;
    std::string romwrite_;
    std::string work_;
    std::string why_;
    std::string node_;
    std::string screen_;
    Firmware firmware_ = make_firmware(16 * 1024, 0x0103, 13);
    std::unique_ptr<Bootloader> model_;
    std::unique_ptr<Transport> transport_;
};

std::string tail_of_file(const std::string &path, size_t max)
{
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > max ? text.substr(text.size() - max) : text;
}

}  // namespace

int run_udev_scenario(const std::string &bus, const std::string &romwrite, const std::string &work)
{
    const device_id ids[] = {DEVICE_ID_PRIMARY, DEVICE_ID_SECONDARY};
    Verdict verdicts[2];
    Check check(bus, romwrite, work);
    Keyboard keyboard;
    std::string why, other;

    if (bus != "uhid" && bus != "usb")
        check.fail("no such bus");

    // Puts the rule as packaged, or its group alternative in a copy that overrides the packaged
    // file by name, in force, and plugs the keyboard in under it.
    auto start_phase = [&](bool alternative) {
        if (!check.ok())
            return false;
        bool placed = alternative ? copy_file(kGroupRuleCopy, kAdminRule)
                                  : unlink(kAdminRule) == 0 || errno == ENOENT;
        if (!placed) {
            check.fail(std::string("cannot put the rule in place in ") + kAdminRule);
            return false;
        }
        if (!udev_reload(why) || !keyboard.plug(why) ||
            !await_node(kOtherVendor, kOtherProduct, true, other, why)) {
            check.fail(why);
            return false;
        }
        return true;
    };
    auto end_phase = [&] {
        keyboard.unplug();
        if (check.ok() && !await_node(kOtherVendor, kOtherProduct, false, other, why))
            check.fail(why);
    };

    // The rule as packaged: the tag on the bootloader, none on the keyboard.
    if (start_phase(false)) {
        for (Verdict &v : verdicts)
            v.other_tagged = tagged_uaccess(other);
    }
    for (int i = 0; i < 2 && check.ok(); ++i) {
        if (check.plug(ids[i]))
            verdicts[i].uaccess = tagged_uaccess(check.node());
        check.unplug(ids[i]);
    }
    end_phase();

    // The group and mode on the bootloader's node, and what they let each user do.
    if (start_phase(true)) {
        for (Verdict &v : verdicts)
            v.other_group = in_rule_group(other);
    }
    for (int i = 0; i < 2 && check.ok(); ++i) {
        if (check.plug(ids[i])) {
            verdicts[i].group_mode = group_mode(check.node());
            verdicts[i].group_pass = check.member_passes();
            verdicts[i].outsider_refused = check.ok() && check.outsider_refused();
        }
        check.unplug(ids[i]);
    }
    end_phase();
    unlink(kAdminRule);
    if (!udev_reload(why))
        check.fail(why);

    std::string faults;
    for (int i = 0; i < 2; ++i) {
        const Verdict &v = verdicts[i];
        std::printf("udev route=%s id=%s uaccess=%d other_tagged=%d group_mode=%s other_group=%d "
                    "group_pass=%d outsider_refused=%d\n",
                    bus.c_str(), id_text(ids[i].vendor, ids[i].product).c_str(), v.uaccess,
                    v.other_tagged, v.group_mode.c_str(), v.other_group, v.group_pass,
                    v.outsider_refused);
        std::string f = v.faults();
        if (!f.empty())
            faults += "; " + id_text(ids[i].vendor, ids[i].product) + ":" + f.substr(1);
    }
    bool good = check.ok() && faults.empty();
    if (good) {
        std::printf("RIG PASS udev/%s\n", bus.c_str());
    } else {
        // The first thing that stopped the checks leads; what the finished ones found follows.
        std::string what = check.ok() ? faults.substr(2) : check.why() + faults;
        for (char &c : what) {
            if (c == '\n' || c == '\r')
                c = ' ';
        }
        std::printf("RIG FAIL udev/%s: %s\n", bus.c_str(), what.substr(0, 400).c_str());
        if (!check.screen().empty())
            std::printf("---- romwrite's screen, last part ----\n%s\n---- end ----\n",
                        check.screen().c_str());
        std::printf("---- udevd's log, last part ----\n%s\n---- end ----\n",
                    tail_of_file(kUdevLog, 1500).c_str());
    }
    std::fflush(stdout);
    return good ? 0 : 1;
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
