// Runs inside the QEMU guest: attaches a bootloader to the kernel's HID stack, runs the production
// romwrite against it under a pseudo-terminal, types keys, reads the screen, and checks what the
// device's flash holds afterwards. Prints one line per scenario on standard output:
//   RIG PASS <route>/<scenario>
//   RIG FAIL <route>/<scenario>: <why>
// and, from the scenarios that measure, lines of figures:
//   RIG FIGURE <text>
//
// Usage: rig-guest --route uhid|usb|usb-fs|usb-ep0 --romwrite PATH [--work DIR] SCENARIO...|all
//        rig-guest --route udev --romwrite PATH [--work DIR] uhid|usb...|all
//        rig-guest --as UID GID[,GID...] PROGRAM ARGS...
//        rig-guest --own-network PROGRAM ARGS...   (PROGRAM in a network namespace of its own)
//        rig-guest --routes     (the routes for rig/run, one a line: NAME SCENARIOS MODULES...)
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot_protocol.h"
#include "harness.h"
#include "udev_checks.h"

namespace rig {

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kChunk = BOOT_BLOCK_DATA_MAX;

size_t chunks_for(size_t payload)
{
    return payload / kChunk + 1;
}
unsigned blocks_for(size_t payload)
{
    return static_cast<unsigned>((payload + kChunk - 1) / kChunk);
}

// Status mode on a device holding good firmware: versions, CRC OK, the note, and the next pass
// once the device is unplugged.
int scenario_status(const Options &opt)
{
    Run run(opt, "status");
    Firmware fw = make_firmware(64 * 1024, 0x0103, 1);
    if (run.attach(&fw) && run.launch({}) && run.expect(kBanner) && run.plug() &&
        run.expect_identity() && run.expect(firmware_version("1.3")) && run.expect(kChecking) &&
        run.expect(kCrcOkBox) && run.expect(kStatusNote) && run.expect(kDisconnect) &&
        run.expect_waiting_for_unplug() && run.unplug() && run.expect_next_pass()) {
        run.quit_with_key();
    }
    run.check_blocks(0);
    return run.report();
}

// A 1 MiB image onto an empty flash: every block arrives, the device's CRC agrees, the new version
// shows, and the flash holds the payload.
int scenario_program(const Options &opt)
{
    Run run(opt, "program");
    Firmware fw = make_firmware(kMiB, 0x0207, 2);
    std::string image = run.image_path(fw);
    if (run.attach(nullptr) && run.launch({image}) && run.expect(kBanner) && run.plug() &&
        run.expect_identity() && run.expect(firmware_version(kFlashEmpty)) &&
        run.expect_programming(kProgrammed, chunks_for(fw.payload.size())) &&
        run.expect(kCrcOkBox) && run.expect(new_version_box("2.7")) && run.expect(kDisconnect) &&
        run.expect_waiting_for_unplug() && run.unplug() && run.expect_next_pass()) {
        run.quit_with_key();
    }
    run.check_blocks(blocks_for(fw.payload.size()));
    run.check_flash(fw);
    return run.report();
}

// Unplugged while romwrite waits for it to go: the next pass starts and finds the device again
// when it comes back; a key during the second disconnect wait ends the program.
int scenario_unplug_wait(const Options &opt)
{
    Run run(opt, "unplug-wait");
    Firmware fw = make_firmware(8 * 1024, 0x0405, 3);
    if (run.attach(&fw) && run.launch({}) && run.expect(kBanner) && run.plug() &&
        run.expect_identity() && run.expect(kCrcOkBox) && run.expect(kDisconnect) &&
        run.expect_waiting_for_unplug() && run.unplug() && run.expect_next_pass() && run.plug() &&
        run.expect_identity() && run.expect(firmware_version("4.5")) && run.expect(kCrcOkBox) &&
        run.expect(kDisconnect) && run.expect_waiting_for_unplug()) {
        run.quit_with_key();
    }
    return run.report();
}

// The device disappears after its fifth block: romwrite reports the programming error, retries
// with a new pass, and programs the whole image once the device is back.
int scenario_vanish(const Options &opt)
{
    Run run(opt, "vanish");
    Firmware fw = make_firmware(256 * 1024, 0x0309, 4);
    std::string image = run.image_path(fw);
    const unsigned kVanishAfter = 5;
    if (run.attach(nullptr)) {
        // Set before plugging, so no block can slip past the count.
        run.vanish_after_blocks(kVanishAfter);
    }
    if (run.ok() && run.launch({image}) && run.expect(kBanner) && run.plug() &&
        run.expect_identity() && run.expect_programming(kProgrammingError, kVanishAfter) &&
        run.expect(kDisconnect)) {
        run.check_blocks(kVanishAfter);
        run.power_cycle_after_vanish();
    }
    if (run.ok() && run.expect_next_pass() && run.plug() && run.expect_identity() &&
        run.expect_programming(kProgrammed, chunks_for(fw.payload.size())) &&
        run.expect(kCrcOkBox) && run.expect(new_version_box("3.9")) && run.expect(kDisconnect) &&
        run.expect_waiting_for_unplug()) {
        run.quit_with_key();
    }
    run.check_blocks(kVanishAfter + blocks_for(fw.payload.size()));
    run.check_flash(fw);
    return run.report();
}

// The device never answers the CRC read. romwrite's reads are non-blocking, so each poll through
// hidraw comes back empty at once; after half a second of them it gives the red verdict and goes
// on, instead of hanging in a read.
int scenario_no_reply(const Options &opt)
{
    Run run(opt, "no-reply");
    Firmware fw = make_firmware(16 * 1024, 0x0106, 5);
    if (run.attach(&fw))
        run.ignore_reads_of(BOOT_REG_CRC);
    if (run.ok() && run.launch({}) && run.expect(kBanner) && run.plug() && run.expect_identity() &&
        run.expect(firmware_version("1.6")) && run.expect(kChecking) && run.expect(kWrongCrcBox) &&
        run.expect(kStatusNote) && run.expect(kDisconnect) && run.expect_waiting_for_unplug() &&
        run.unplug() && run.expect_next_pass()) {
        run.quit_with_key();
    }
    return run.report();
}

struct Scenario {
    const char *name;
    int (*run)(const Options &);
};

const Scenario kScenarios[] = {
    {"status", scenario_status},
    {"program", scenario_program},
    {"unplug-wait", scenario_unplug_wait},
    {"vanish", scenario_vanish},
    {"no-reply", scenario_no_reply},
    {"locked-node", scenario_locked_node},
    {"endurance", scenario_endurance},
    {"idle-cost", scenario_idle_cost},
    {"two-programs", scenario_two_programs},
    {"claim-squatter", scenario_claim_squatter},
    {"claim-own-network", scenario_claim_own_network},
    {"claim-stopped", scenario_claim_stopped},
};

// The routes: the kernel modules each loads (their dependencies come from the modules' own
// records) and the scenarios it runs unless told otherwise. On the udev route a scenario is a bus.
struct Route {
    const char *name;
    const char *scenarios;
    const char *modules;
};

const Route kRoutes[] = {
    {"uhid",
     "status,program,unplug-wait,vanish,no-reply,locked-node,two-programs,claim-squatter,"
     "claim-own-network,claim-stopped,endurance,idle-cost",
     "hid uhid hid-generic"},
    {"usb", "status,program,unplug-wait,vanish,no-reply",
     "hid hid-generic usbhid dummy_hcd usb_f_fs"},
    {"usb-fs", "status,program", "hid hid-generic usbhid dummy_hcd usb_f_fs"},
    {"usb-ep0", "status,program", "hid hid-generic usbhid dummy_hcd usb_f_fs"},
    {"udev", "uhid,usb", "hid uhid hid-generic usbhid dummy_hcd usb_f_fs"},
};

const Route *find_route(const std::string &name)
{
    for (const Route &r : kRoutes) {
        if (name == r.name)
            return &r;
    }
    return nullptr;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: rig-guest --route ROUTE --romwrite PATH [--work DIR] SCENARIO...|all\n"
                 "       rig-guest --routes\n");
    return 2;
}

}  // namespace
}  // namespace rig

int main(int argc, char **argv)
{
    using namespace rig;
    if (argc > 1 && std::strcmp(argv[1], "--as") == 0)
        return run_as_user(argc, argv);
    if (argc > 2 && std::strcmp(argv[1], "--own-network") == 0) {
        // As `unshare -n` starts a program: what a container or a sandboxed service gets.
        if (unshare(CLONE_NEWNET) != 0) {
            std::perror("rig-guest --own-network");
            return 2;
        }
        execv(argv[2], argv + 2);
        std::perror("rig-guest --own-network");
        return 2;
    }
    if (argc == 2 && std::strcmp(argv[1], "--routes") == 0) {
        for (const Route &r : kRoutes)
            std::printf("%s %s %s\n", r.name, r.scenarios, r.modules);
        return 0;
    }
    Options opt;
    bool all = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--route" || a == "--romwrite" || a == "--work") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--route")
                opt.route = v;
            if (a == "--romwrite")
                opt.romwrite = v;
            if (a == "--work")
                opt.work = v;
        } else if (a == "all") {
            all = true;
        } else if (!a.empty() && a[0] != '-') {
            opt.scenarios.push_back(a);
        } else {
            return usage();
        }
    }
    const Route *route = find_route(opt.route);
    if (!route || opt.romwrite.empty() || (opt.scenarios.empty() && !all))
        return usage();
    if (all) {
        std::string list = route->scenarios;
        for (size_t at = 0; at <= list.size();) {
            size_t comma = list.find(',', at);
            if (comma == std::string::npos)
                comma = list.size();
            opt.scenarios.push_back(list.substr(at, comma - at));
            at = comma + 1;
        }
    }

    // romwrite inherits this: it and the device's thread share CPU 0, so the device, at real-time
    // priority, takes each report before romwrite's write returns.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    sched_setaffinity(0, sizeof cpus, &cpus);

    int failed = 0;
    for (const std::string &name : opt.scenarios) {
        if (opt.route == "udev") {
            failed += run_udev_scenario(opt, name);
            continue;
        }
        const Scenario *found = nullptr;
        for (const Scenario &s : kScenarios) {
            if (name == s.name)
                found = &s;
        }
        if (!found) {
            std::printf("RIG FAIL %s/%s: no such scenario\n", opt.route.c_str(), name.c_str());
            ++failed;
            continue;
        }
        failed += found->run(opt);
    }
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}
