// How the rig attaches a bootloader to the guest kernel: through uhid, or as a real USB device on
// a dummy host controller. The scenarios see only this; the transports share only the types below.
#ifndef ROMWRITE_RIG_TRANSPORT_H
#define ROMWRITE_RIG_TRANSPORT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_ids.h"

namespace rig {

using Report = std::vector<uint8_t>;
// Takes one whole output report (report ID at offset 0) and returns the input reports to send back.
using ReportHandler = std::function<std::vector<Report>(const Report &)>;

struct DeviceIdentity {
    uint16_t vendor = DEVICE_ID_PRIMARY.vendor;
    uint16_t product = DEVICE_ID_PRIMARY.product;
    std::string name;    // shows up as the product string through hidraw
    std::string serial;  // shows up as the serial number string
};

struct BridgeCounters {
    unsigned output_reports = 0;  // output reports taken from the kernel
    unsigned block_reports = 0;   // of those, block frames
    unsigned input_reports = 0;   // input reports handed to the kernel
    unsigned input_errors = 0;    // input reports the kernel refused
    unsigned other_events = 0;    // get/set report requests and the like
};

// True for an output report that carries a flash block.
bool is_block_report(const uint8_t *data, size_t size);

// The bootloader's HID report descriptor, the same on each of the rig's routes (uhid and USB):
// vendor page, output reports 1 and 2, input reports 1 and 2, each of 4095 data bytes after the
// report ID. The wine HID path's minidriver (tests/wine/hidpath/minidriver.c) declares a
// smaller one of its own: the same report IDs and sizes for the output reports, but usage 1
// throughout and input report 1 alone, the only one the devices of its cases answer with.
const std::vector<uint8_t> &bootloader_report_descriptor();

class Transport {
public:
    virtual ~Transport() = default;
    virtual bool start() = 0;
    virtual bool plug() = 0;
    virtual bool unplug() = 0;
    virtual bool plugged() const = 0;
    // The device disappears by itself right after it has taken this many flash blocks, as a
    // device would if its cable came out halfway through programming. 0 turns this off.
    virtual void vanish_after_blocks(unsigned count) = 0;
    virtual BridgeCounters counters() const = 0;
    virtual std::string error() const = 0;

    // What romwrite should print as the three identity strings on this route.
    virtual std::string expected_manufacturer() const = 0;
    virtual std::string expected_product() const = 0;
    virtual std::string expected_serial() const = 0;
};

std::unique_ptr<Transport> make_uhid_transport(const DeviceIdentity &identity,
                                               ReportHandler handler);
struct UsbShape {
    bool high_speed = true;
    // Without an interrupt OUT endpoint the host sends output reports as SET_REPORT requests on
    // endpoint 0.
    bool interrupt_out = true;
};
// A USB HID device on the dummy host controller, played through FunctionFS. The controller's
// speed is fixed when its module is loaded; the transport checks that the host agrees, and that
// it sees the endpoints the shape declares.
std::unique_ptr<Transport> make_usb_transport(const DeviceIdentity &identity, ReportHandler handler,
                                              const UsbShape &shape);

// The transport a route names (uhid, usb, usb-fs, usb-ep0), or null for an unknown route.
std::unique_ptr<Transport> make_route_transport(const std::string &route,
                                                const DeviceIdentity &identity,
                                                ReportHandler handler);

}  // namespace rig

#endif
