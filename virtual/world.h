// The world behind the virtual hidapi backend: the devices a scenario (or a test) plugs in, when
// each arrives and leaves, what a transfer does to it, and the records it leaves (the event log
// and the flash files). hidapi_backend.cpp puts hidapi's face on it and control.cpp is vdev.h;
// neither needs more than this header. Single-threaded, like the program.
#ifndef VDEV_WORLD_H
#define VDEV_WORLD_H

#include "vdev.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vdev {

using Clock = std::chrono::steady_clock;

// An input report waiting to be read, and the empty polls a non-blocking read sees before it.
struct Pending {
    Bytes report;
    unsigned polls = 0;
};

struct Device {
    int number = 0;
    DevicePlan plan;
    std::unique_ptr<BootloaderModel> model;
    bool from_scenario = false;
    bool attached = false;
    unsigned instance = 0;  // plug-ins so far; a handle is good for one of them only
    std::deque<Pending> queue;
    CallCounts counts;
    Clock::time_point plugged_at;
    Counters base;  // the model's counters when it was plugged in
    unsigned denied = 0;
    unsigned dumped_blocks = ~0u;
    std::string node;  // the hidraw node it plays, as hidraw's error texts name it
    std::string path;  // the node and the world's mark: what hidapi gives as its path
    std::wstring serial;
};

// What an open handle refers to: one plug-in of one device, in one life of the world. reset()
// starts a new life, so that device numbers handed out again never revive an old handle.
struct Handle {
    int device = 0;
    unsigned instance = 0;
    unsigned life = 0;
};

// A scenario entry whose turn has come, waiting for its arrival triggers.
struct Waiting {
    size_t entry = 0;
    unsigned opens_base = 0;
    Clock::time_point since;
};

// The event log and the flash files (records.cpp).
struct Records {
    FILE *log = nullptr;
    std::string flash_dir;
    // Lines are kept in memory for log_lines() only when a test steers the world through vdev.h;
    // the program, set up from the environment, has nobody to read them.
    bool keep_lines = false;
    std::vector<std::string> lines;
    Clock::time_point start = Clock::now();
};

struct World {
    bool configured = false;
    unsigned life = 0;
    Scenario scenario;
    bool has_scenario = false;
    size_t next_entry = 0;
    std::vector<Waiting> waiting;
    // Those still held, by number: the attached ones, the one a scenario may plug in `again`, and
    // every one plugged in through vdev.h.
    std::map<int, std::unique_ptr<Device>> devices;
    int devices_seen = 0;
    std::vector<Device *> attach_order;
    int last_scenario_device = 0;
    unsigned open_calls = 0;
    std::wstring error;  // what hid_error(NULL) says: the last failure of a call without a handle
    Records records;

    ~World();
};

World &world();

// --- The world (world.cpp) ---

// Every hidapi call starts here: the first one reads the environment (unless a test has set the
// world up through vdev.h), and every one lets the triggers of time and of open counts fire.
void enter();
// Sets the world up with a scenario, from a clean start.
void start_scenario(Scenario scenario);
Device &new_device(const DevicePlan &plan, bool from_scenario);
void attach(Device &device);
void detach(Device &device, const std::string &reason);
// Lets the next scenario entries take their turn and the due triggers fire.
void tick();

Device *device_of(int number);
// The device a handle refers to while that plug-in lasts; null once it is gone.
Device *live(const Handle &handle);
// The first attached device, in order of plugging in, with these IDs (0: any) and serial (null:
// any).
Device *find_attached(uint16_t vendor, uint16_t product, const wchar_t *serial);
Device *find_attached_path(const char *path);

// Opening: false when the device refuses it (deny-opens, open-denied).
bool open_device(Device &device, Handle &handle);
void close_device(Device &device);
// Transfers on a live device. A transport fault makes them return -1 with `error` set to what
// hidraw would say; otherwise they return what hidapi returns (bytes written, bytes read, 0).
// `wait` is a blocking read, which sits out the empty polls.
int device_write(Device &device, const uint8_t *data, size_t length, std::wstring &error);
int device_read(Device &device, uint8_t *data, size_t length, bool wait, std::wstring &error);

// --- Records (records.cpp) ---

// Takes the log file and flash folder from ROMWRITE_VDEV_LOG and ROMWRITE_VDEV_FLASH_DIR; a log
// that cannot be opened ends the program with status 2.
void open_records_from_environment();
// One line: the event word, "dev=N" when a device is named (N > 0), the rest, "t=" the ms since
// the backend started.
void log_event(int device, const std::string &body);
// Writes a device's flash up to its programmed extent to the flash folder, when one is named.
void dump_flash(Device &device);
// An identity string as the log shows it: printable ASCII, anything else '?'.
std::string narrow(const std::wstring &text);
long long elapsed_ms(Clock::time_point since);

}  // namespace vdev

#endif
