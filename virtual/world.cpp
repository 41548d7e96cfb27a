// The world of the virtual backend: scenario turns, arrivals and departures, and what each
// hidapi transfer does to the device it reaches. Time-based triggers are looked at on every call.
#include "world.h"

#include "boot_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vdev {

World &world()
{
    static World w;
    return w;
}

namespace {
void remove_own_world_folder();
}

World::~World()
{
    for (Device *d : attach_order)
        dump_flash(*d);
    if (records.log)
        std::fclose(records.log);
    remove_own_world_folder();
}

namespace {

// What sets this world's device paths apart from those of every other world on the machine: the
// name in ROMWRITE_VDEV_WORLD, which several programs share to play one world each, or this
// process's own. A program that claims a device by its path then meets only the claims of the
// programs in its own world.
const std::string &world_mark()
{
    static const std::string mark = [] {
        const char *name = std::getenv("ROMWRITE_VDEV_WORLD");
        return name && *name ? std::string(name) : "p" + std::to_string(getpid());
    }();
    return mark;
}

#ifdef _WIN32
// The Windows program claims a device by a name made of its path: the mark keeps worlds apart.
std::string device_path(const std::string &node)
{
    return node + "@" + world_mark();
}

void remove_own_world_folder() {}
#else
[[noreturn]] void refuse_folder(const std::string &folder, const char *why)
{
    std::fprintf(stderr, "virtual device: world folder %s %s\n", folder.c_str(), why);
    std::exit(2);
}

// Made when missing; otherwise it must be a folder of this user's that nobody else may write to,
// so that only the programs of this user's worlds reach the nodes in it.
void private_folder(const std::string &folder)
{
    mkdir(folder.c_str(), 0700);
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        refuse_folder(folder, "cannot be made");
    if (st.st_uid != getuid() || (st.st_mode & 022) != 0)
        refuse_folder(folder, "is not this user's alone");
}

// The folder that holds this world's device nodes, once made: one per world, in a folder of this
// user's own (TMPDIR or /tmp, then romwrite-vdev-UID). Every program of a world finds the same
// files there. At namespace scope, so that it outlives the world, which removes it at exit.
std::string made_folder;

const std::string &world_folder()
{
    if (made_folder.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string base =
            std::string(tmp && *tmp ? tmp : "/tmp") + "/romwrite-vdev-" + std::to_string(getuid());
        private_folder(base);
        std::string name = world_mark();
        std::replace(name.begin(), name.end(), '/', '_');
        private_folder(base + "/" + name);
        made_folder = base + "/" + name;
    }
    return made_folder;
}

// A device's path is a file of its own in the world's folder, named after its node: what a
// program locks to claim the device is then the device's own, as a hidraw node is, and the
// programs of one world meet on it.
std::string device_path(const std::string &node)
{
    std::string path = world_folder() + "/" + node.substr(node.rfind('/') + 1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        refuse_folder(world_folder(), "takes no device node");
    close(fd);
    return path;
}

// A world of this process's own leaves nothing behind; a shared one is left to its programs, one
// of which may still hold a claim on a node in it.
void remove_own_world_folder()
{
    const char *shared = std::getenv("ROMWRITE_VDEV_WORLD");
    if (made_folder.empty() || (shared && *shared))
        return;
    if (DIR *d = opendir(made_folder.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                unlink((made_folder + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(made_folder.c_str());
}
#endif

// A scenario device that has left can come back only as a later entry marked `again`, and that
// always means the device plugged in last. Any other one that has left is gone for good: its
// model, flash and plan are given back, so that a line that runs all day holds only what is on
// the bench. Devices plugged in through vdev.h stay until reset(): tests look at them after they
// left.
void release_departed()
{
    World &w = world();
    for (auto it = w.devices.begin(); it != w.devices.end();) {
        const Device &d = *it->second;
        if (d.from_scenario && !d.attached && d.number != w.last_scenario_device)
            it = w.devices.erase(it);
        else
            ++it;
    }
}

// Plugs in the device of a scenario entry whose arrival has come.
void plug_entry(size_t entry)
{
    World &w = world();
    const DevicePlan &plan = w.scenario.devices[entry];
    Device *d = nullptr;
    if (plan.again && w.last_scenario_device > 0) {
        d = device_of(w.last_scenario_device);
        if (d->attached)
            detach(*d, "again");
        // The same board comes back: its flash and bootloader stay, the rest is the entry's.
        d->plan = plan;
        if (!plan.serial.empty())
            d->serial = plan.serial;
        d->model->power_cycle();
        d->model->clear_faults();
        for (const ReplyFault &f : plan.reply_faults)
            d->model->add_fault(f);
    } else {
        d = &new_device(plan, true);
    }
    w.last_scenario_device = d->number;
    attach(*d);
    release_departed();
}

bool scenario_busy()
{
    World &w = world();
    if (!w.waiting.empty())
        return true;
    for (Device *d : w.attach_order)
        if (d->from_scenario)
            return true;
    return false;
}

// Lets the next entries take their turn: one when nothing of the scenario is attached or
// waiting, and with it every following entry marked `together`.
void advance()
{
    World &w = world();
    if (!w.has_scenario || w.scenario.devices.empty())
        return;
    bool just_queued = false;
    for (;;) {
        if (w.next_entry >= w.scenario.devices.size()) {
            if (!w.scenario.loop)
                return;
            w.next_entry = 0;
        }
        const DevicePlan &s = w.scenario.devices[w.next_entry];
        bool together = just_queued && s.together && w.next_entry > 0;
        if (!together && scenario_busy())
            return;
        Waiting wt;
        wt.entry = w.next_entry;
        wt.opens_base = w.open_calls;
        wt.since = Clock::now();
        w.waiting.push_back(wt);
        w.next_entry++;
        just_queued = true;
    }
}

void read_environment()
{
    open_records_from_environment();
    std::string text = kProductionLineScenario;
    std::string name = "built-in";
    if (const char *path = std::getenv("ROMWRITE_VDEV_SCENARIO")) {
        if (*path) {
            std::ifstream in(path, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "virtual device: cannot read scenario file %s\n", path);
                std::exit(2);
            }
            std::stringstream buf;
            buf << in.rdbuf();
            text = buf.str();
            name = path;
        }
    }
    Scenario sc;
    std::string error;
    if (!parse_scenario(text, sc, error)) {
        std::fprintf(stderr, "virtual device: scenario %s: %s\n", name.c_str(), error.c_str());
        std::exit(2);
    }
    log_event(0, "scenario name=" + name + " devices=" + std::to_string(sc.devices.size()) +
                     " loop=" + (sc.loop ? "yes" : "no"));
    start_scenario(std::move(sc));
}

}  // namespace

void enter()
{
    if (!world().configured)
        read_environment();
    tick();
}

void start_scenario(Scenario scenario)
{
    World &w = world();
    w.configured = true;
    w.scenario = std::move(scenario);
    w.has_scenario = true;
    advance();
    tick();
}

Device &new_device(const DevicePlan &plan, bool from_scenario)
{
    World &w = world();
    auto d = std::make_unique<Device>();
    d->number = ++w.devices_seen;
    d->plan = plan;
    d->from_scenario = from_scenario;
    d->model = std::make_unique<BootloaderModel>(plan.config);
    int number = d->number;
    d->model->set_event_sink([number](const std::string &line) { log_event(number, line); });
    for (const ReplyFault &f : plan.reply_faults)
        d->model->add_fault(f);
    d->node = "/dev/hidraw" + std::to_string(number - 1);
    d->path = device_path(d->node);
    if (plan.serial.empty()) {
        std::string serial = default_serial(number);
        d->serial.assign(serial.begin(), serial.end());
    } else {
        d->serial = plan.serial;
    }
    Device &held = *d;
    w.devices[number] = std::move(d);
    return held;
}

void attach(Device &d)
{
    World &w = world();
    d.attached = true;
    d.instance++;
    d.queue.clear();
    d.counts = CallCounts();
    d.plugged_at = Clock::now();
    d.base = d.model->counters();
    d.denied = 0;
    for (TransportFault &t : d.plan.transport_faults)
        t.seen = t.fired = 0;
    w.attach_order.push_back(&d);
    log_event(d.number, "plug vid=" + hex4(d.plan.vendor_id) + " pid=" + hex4(d.plan.product_id) +
                            " serial=" + narrow(d.serial) + " path=" + d.path +
                            " bootloader=" + hex4(d.model->bootloader_version()) +
                            " firmware=" + hex4(d.model->firmware_version()));
    dump_flash(d);
}

void detach(Device &d, const std::string &reason)
{
    World &w = world();
    if (!d.attached)
        return;
    d.attached = false;
    d.queue.clear();
    w.attach_order.erase(std::remove(w.attach_order.begin(), w.attach_order.end(), &d),
                         w.attach_order.end());
    log_event(d.number, "unplug reason=" + reason);
    dump_flash(d);
}

void tick()
{
    World &w = world();
    for (int round = 0; round < 100; round++) {
        bool changed = false;
        for (size_t i = 0; i < w.waiting.size();) {
            const Waiting &wt = w.waiting[i];
            const DevicePlan &s = w.scenario.devices[wt.entry];
            if (w.open_calls - wt.opens_base >= s.arrive_opens &&
                elapsed_ms(wt.since) >= s.arrive_ms) {
                size_t entry = wt.entry;
                w.waiting.erase(w.waiting.begin() + (std::ptrdiff_t)i);
                plug_entry(entry);
                changed = true;
            } else {
                i++;
            }
        }
        std::vector<Device *> attached = w.attach_order;
        for (Device *d : attached) {
            if (d->plan.unplug_ms > 0 && elapsed_ms(d->plugged_at) >= d->plan.unplug_ms) {
                detach(*d, "time");
                changed = true;
            }
        }
        size_t before = w.waiting.size();
        advance();
        if (w.waiting.size() != before)
            changed = true;
        if (!changed)
            return;
    }
}

Device *device_of(int number)
{
    World &w = world();
    auto it = w.devices.find(number);
    return it == w.devices.end() ? nullptr : it->second.get();
}

Device *live(const Handle &handle)
{
    if (handle.life != world().life)
        return nullptr;
    Device *d = device_of(handle.device);
    if (!d || !d->attached || d->instance != handle.instance)
        return nullptr;
    return d;
}

Device *find_attached(uint16_t vendor, uint16_t product, const wchar_t *serial)
{
    for (Device *d : world().attach_order) {
        if (vendor != 0 && d->plan.vendor_id != vendor)
            continue;
        if (product != 0 && d->plan.product_id != product)
            continue;
        if (serial && d->serial != serial)
            continue;
        return d;
    }
    return nullptr;
}

Device *find_attached_path(const char *path)
{
    for (Device *d : world().attach_order)
        if (path && d->path == path)
            return d;
    return nullptr;
}

bool open_device(Device &d, Handle &handle)
{
    if (d.plan.open_denied || d.denied < d.plan.deny_opens) {
        d.denied++;
        log_event(d.number, "open result=denied path=" + d.path);
        return false;
    }
    handle.device = d.number;
    handle.instance = d.instance;
    handle.life = world().life;
    d.counts.opens++;
    log_event(d.number, "open result=ok path=" + d.path);
    return true;
}

void close_device(Device &d)
{
    d.counts.closes++;
    // Reports nobody read are lost with the handle, as with a closed hidraw node.
    d.queue.clear();
    log_event(d.number, "close");
    dump_flash(d);
}

int device_write(Device &d, const uint8_t *data, size_t length, std::wstring &error)
{
    d.counts.writes++;
    for (TransportFault &t : d.plan.transport_faults) {
        bool counts = false;
        switch (t.kind) {
        case TransportKind::WriteFail:
            counts = t.when.reg < 0 ||
                     (length > BOOT_OFFSET_REGISTER && data[BOOT_OFFSET_REGISTER] == t.when.reg);
            break;
        case TransportKind::BlockFail: counts = length > 0 && data[0] == BOOT_REPORT_BLOCK; break;
        case TransportKind::ReadFail: break;
        }
        if (counts && trigger_fires(t.when, t.seen, t.fired)) {
            const char *kind = t.kind == TransportKind::BlockFail ? "block-fail" : "write-fail";
            log_event(d.number,
                      std::string("fault kind=") + kind + " count=" + std::to_string(t.seen));
            error = L"Broken pipe";
            return -1;
        }
    }
    unsigned probes_before = d.model->counters().probes;
    std::vector<Bytes> replies = d.model->receive(data, length);
    for (size_t i = 0; i < replies.size(); i++)
        d.queue.push_back(
            Pending{std::move(replies[i]), i == 0 ? d.model->config().empty_polls : 0});

    const Counters &now = d.model->counters();
    if (now.probes != probes_before && now.blocks != d.dumped_blocks)
        dump_flash(d);
    const DevicePlan &s = d.plan;
    if (s.unplug_probes > 0 && now.probes - d.base.probes >= s.unplug_probes)
        detach(d, "probes");
    else if (s.unplug_blocks > 0 && now.blocks - d.base.blocks >= s.unplug_blocks)
        detach(d, "blocks");
    else if (s.unplug_writes > 0 && now.frames - d.base.frames >= s.unplug_writes)
        detach(d, "writes");
    return (int)length;
}

int device_read(Device &d, uint8_t *data, size_t length, bool wait, std::wstring &error)
{
    d.counts.reads++;
    for (TransportFault &t : d.plan.transport_faults) {
        if (t.kind == TransportKind::ReadFail && trigger_fires(t.when, t.seen, t.fired)) {
            log_event(d.number, "fault kind=read-fail count=" + std::to_string(t.seen));
            error = L"Input/output error";
            return -1;
        }
    }
    if (d.queue.empty())
        return 0;
    Pending &front = d.queue.front();
    // A waiting read (blocking handle or a timeout) sits out the empty polls; a non-blocking one
    // sees them.
    if (front.polls > 0 && !wait) {
        front.polls--;
        return 0;
    }
    size_t n = std::min(length, front.report.size());
    if (n > 0)
        std::memcpy(data, front.report.data(), n);
    std::string reg =
        front.report.size() > BOOT_OFFSET_REGISTER ? hex2(front.report[BOOT_OFFSET_REGISTER]) : "-";
    log_event(d.number, "input size=" + std::to_string(front.report.size()) + " reg=" + reg);
    d.queue.pop_front();
    return (int)n;
}

}  // namespace vdev
