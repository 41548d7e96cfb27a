// What waiting for a device costs on a PC with other HID devices plugged in. Every 200 ms romwrite
// looks for both of its identities, and each look walks every hidraw device on the system, so the
// cost grows with what else is attached. Beside it in the same guest waits the floor
// (rig-idle-floor): a loop that only makes the two hid_open calls per round, the least that any
// discovery through hidapi costs. Each is measured in turn with 0, 10 and 100 keyboards of other
// identities attached; the figures are printed, nothing is held against them here.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "keyboard.h"
#include "harness.h"

namespace rig {

namespace {

constexpr int kWindowSeconds = 10;
const unsigned kDeviceCounts[] = {0, 10, 100};
constexpr uint16_t kKeyboardVendor = 0x1209;
constexpr uint16_t kFirstKeyboardProduct = 0x7000;

// Keyboards made through /dev/uhid, each alive as long as its descriptor stays open. Nobody
// serves them: the kernel's few LED reports wait unread in each one's own queue.
class Keyboards {
public:
    ~Keyboards()
    {
        for (int fd : fds_)
            close(fd);
    }

    size_t size() const { return fds_.size(); }

    // Adds keyboards until there are `count`, each bound to its driver before the next.
    bool grow_to(size_t count, std::string &why)
    {
        while (fds_.size() < count) {
            uint16_t product = static_cast<uint16_t>(kFirstKeyboardProduct + fds_.size());
            int fd = plug_keyboard(kKeyboardVendor, product,
                                   "Rig Keyboard " + std::to_string(fds_.size() + 1), why);
            if (fd < 0)
                return false;
            fds_.push_back(fd);
            if (!wait_until_bound(product)) {
                why = "keyboard " + std::to_string(fds_.size()) + " was not bound to a driver";
                return false;
            }
        }
        return true;
    }

private:
    // The kernel adds the device from a work queue; once a driver is bound, its input device and
    // (while the kernel has minors left) its hidraw node exist.
    static bool wait_until_bound(uint16_t product)
    {
        char prefix[32];
        snprintf(prefix, sizeof prefix, "0003:%04X:%04X.", kKeyboardVendor, product);
        for (int waited = 0; waited < kShortWait; waited += 5) {
            if (DIR *d = opendir("/sys/bus/hid/devices")) {
                bool bound = false;
                while (dirent *e = readdir(d)) {
                    std::string dir = std::string("/sys/bus/hid/devices/") + e->d_name;
                    if (std::string(e->d_name).rfind(prefix, 0) == 0 &&
                        access((dir + "/driver").c_str(), F_OK) == 0) {
                        bound = true;
                    }
                }
                closedir(d);
                if (bound)
                    return true;
            }
            usleep(5000);
        }
        return false;
    }

    std::vector<int> fds_;
};

unsigned hidraw_nodes()
{
    unsigned n = 0;
    if (DIR *d = opendir("/sys/class/hidraw")) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// What a process has used so far: seconds on a CPU (user and kernel time together) and the times
// it went to sleep of its own accord, once per discovery round for a program that blocks nowhere
// else. The CPU time is the scheduler's own nanosecond count when the kernel keeps it; the clock
// ticks of /proc/PID/stat are too coarse for a process that runs a few milliseconds a second.
struct Usage {
    double cpu = 0;
    unsigned long sleeps = 0;
};

Usage usage_of(pid_t pid)
{
    Usage u;
    std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream schedstat(proc + "/schedstat");
    unsigned long long ns = 0;
    if (schedstat >> ns) {
        u.cpu = static_cast<double>(ns) / 1e9;
    } else {
        std::ifstream stat(proc + "/stat");
        std::string field;
        unsigned long long ticks = 0;
        for (int i = 1; stat >> field && i <= 15; ++i) {
            if (i == 14 || i == 15)
                ticks += std::stoull(field);
        }
        u.cpu = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            u.sleeps = std::stoul(line.substr(24));
    }
    return u;
}

struct Cost {
    double pct = 0;       // share of a CPU over the window
    double round_ms = 0;  // CPU time of one discovery round
};

// Lets the two wait in turn, a second at a time, each alone while the other is stopped, until
// each has waited for the whole window. Alone, because with many devices attached emulation
// makes a round so slow that two waiting programs would fill the guest's one CPU and slow each
// other down; in turn, so that both meet the same load on the machine running the emulator.
// The cost of a round is given too: once a round takes about as long as the pause after it, the
// share of the CPU no longer grows in step with what a round costs.
void measure_in_turn(e2e::PtySession &program, e2e::PtySession &floor, Cost &program_cost,
                     Cost &floor_cost)
{
    e2e::PtySession *who[2] = {&program, &floor};
    Cost *cost[2] = {&program_cost, &floor_cost};
    double cpu[2] = {0, 0}, wall[2] = {0, 0};
    unsigned long rounds[2] = {0, 0};
    for (int slice = 0; slice < 2 * kWindowSeconds; ++slice) {
        int i = slice % 2;
        who[1 - i]->kill_group(SIGSTOP);
        who[i]->kill_group(SIGCONT);
        auto wall0 = std::chrono::steady_clock::now();
        Usage before = usage_of(who[i]->pid());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        Usage after = usage_of(who[i]->pid());
        wall[i] += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        cpu[i] += after.cpu - before.cpu;
        rounds[i] += after.sleeps - before.sleeps;
    }
    for (int i = 0; i < 2; ++i) {
        who[i]->kill_group(SIGCONT);
        cost[i]->pct = 100 * cpu[i] / wall[i];
        cost[i]->round_ms = rounds[i] ? 1000 * cpu[i] / static_cast<double>(rounds[i]) : 0;
    }
}

}  // namespace

int scenario_idle_cost(const Options &opt)
{
    Run run(opt, "idle-cost");
    std::string floor_path = opt.romwrite.substr(0, opt.romwrite.rfind('/') + 1) + "rig-idle-floor";
    e2e::SessionOptions so;
    so.program = floor_path;
    so.cwd = opt.work;
    e2e::PtySession floor(so);
    if (!run.launch({}) || !run.expect(kBanner)) {
        run.place("romwrite did not come to its waiting screen");
    } else if (!floor.start() || !floor.expect("floor: waiting\n", kShortWait)) {
        run.fail("the floor did not start: " + floor.failure());
    }
    // Both open hidapi's udev context on their first round; that is not what waiting costs.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    Keyboards keyboards;
    std::vector<std::string> table, figures;
    std::string why;
    for (unsigned count : kDeviceCounts) {
        if (!run.ok())
            break;
        if (!keyboards.grow_to(count, why)) {
            run.fail(why);
            break;
        }
        Cost p, f;
        measure_in_turn(run.session(), floor, p, f);
        if (!run.session().running() || !floor.running()) {
            run.fail("romwrite or the floor ended while waiting");
            break;
        }
        double ratio = f.pct > 0 ? p.pct / f.pct : 0;
        char line[240];
        snprintf(line, sizeof line,
                 "  %3u other HID devices, %3u hidraw nodes | romwrite %6.2f %% %8.2f ms | "
                 "floor %6.2f %% %8.2f ms | ratio %.2f, a round %.2f",
                 count, hidraw_nodes(), p.pct, p.round_ms, f.pct, f.round_ms, ratio,
                 f.round_ms > 0 ? p.round_ms / f.round_ms : 0);
        table.push_back(line);
        snprintf(line, sizeof line,
                 "idle devices=%u program_pct=%.2f floor_pct=%.2f ratio=%.2f program_round_ms=%.2f "
                 "floor_round_ms=%.2f",
                 count, p.pct, f.pct, ratio, p.round_ms, f.round_ms);
        figures.push_back(line);
    }
    if (run.ok()) {
        std::printf(
            "RIG FIGURE idle cost over %d s of waiting each, romwrite and the floor in turn "
            "(only the two hid_open calls every 200 ms): share of a CPU, CPU time of one "
            "discovery round\n",
            kWindowSeconds);
        table.insert(table.end(), figures.begin(), figures.end());
        for (const std::string &l : table)
            std::printf("RIG FIGURE %s\n", l.c_str());
    }
    return run.report();
}

}  // namespace rig
