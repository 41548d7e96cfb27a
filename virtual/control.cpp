// In-process control of the virtual backend (vdev.h), for tests.
#include "world.h"

namespace vdev {

// Bumps `life`, marks the world configured, drops the scenario, every device, the attach order and
// the waiting list, and clears the open count, the error text and the log lines. `devices_seen`
// goes back to 0, so `devices()` answers an empty list until a device is made again.
void reset()
{
    World &w = world();
    w.life++;  // handles from before are no longer good for anything
    w.configured = true;
    w.scenario = Scenario();
    w.has_scenario = false;
    w.next_entry = 0;
    w.waiting.clear();
    w.attach_order.clear();
    w.devices.clear();
    w.devices_seen = 0;
    w.last_scenario_device = 0;
    w.open_calls = 0;
    w.error.clear();
    w.records.keep_lines = true;
    w.records.lines.clear();
}

void load_scenario(const Scenario &scenario)
{
    // Resetting first means a scenario always starts from an empty world: devices, faults and log
    // lines from earlier runs do not carry over.
    reset();
    start_scenario(scenario);
}

bool load_scenario_text(const std::string &text, std::string *error)
{
    Scenario sc;
    std::string err;
    // On a parse error nothing is reset or loaded, and the world stays as it was.
    if (!parse_scenario(text, sc, err)) {
        if (error)
            *error = err;
        return false;
    }
    load_scenario(sc);
    return true;
}

int plug(const DevicePlan &plan)
{
    // There is no reset here, so the device joins whatever is already attached. Setting
    // `configured` matters because `hid_exit` does nothing while the world is unconfigured.
    world().configured = true;
    world().records.keep_lines = true;
    Device &d = new_device(plan, false);
    attach(d);
    return d.number;
}

void unplug(int device)
{
    if (Device *d = device_of(device)) {
        detach(*d, "control");
        tick();
    }
}

bool attached(int device)
{
    Device *d = device_of(device);
    return d && d->attached;
}

std::vector<int> devices()
{
    // Lists every device number from 1 to `devices_seen`, unplugged ones included; `attached()`
    // tells which of them are still present.
    std::vector<int> out;
    for (int n = 1; n <= world().devices_seen; n++)
        out.push_back(n);
    return out;
}

BootloaderModel *model(int device)
{
    Device *d = device_of(device);
    return d ? d->model.get() : nullptr;
}

void add_reply_fault(int device, const ReplyFault &fault)
{
    if (Device *d = device_of(device))
        d->model->add_fault(fault);
}

void add_transport_fault(int device, const TransportFault &fault)
{
    if (Device *d = device_of(device)) {
        d->plan.transport_faults.push_back(fault);
        // Zeroes the counters on the stored copy, so the trigger counts matching transfers from 1
        // starting when the fault is added, whatever the caller's copy held.
        d->plan.transport_faults.back().seen = d->plan.transport_faults.back().fired = 0;
    }
}

void inject_input(int device, const Bytes &report, unsigned empty_polls)
{
    // Queued behind any reports already pending; `empty_polls` is carried with this one report.
    if (Device *d = device_of(device))
        d->queue.push_back(Pending{report, empty_polls});
}

size_t pending_input(int device)
{
    Device *d = device_of(device);
    // An unknown device number answers 0 here, and `calls` answers zero counts, instead of
    // failing.
    return d ? d->queue.size() : 0;
}

CallCounts calls(int device)
{
    Device *d = device_of(device);
    return d ? d->counts : CallCounts();
}

unsigned open_calls()
{
    return world().open_calls;
}

const std::vector<std::string> &log_lines()
{
    return world().records.lines;
}

}  // namespace vdev
