// What every route of the rig shares: the bootloader's report descriptor, which report carries
// a flash block, and the transport a route's name picks (transport.h).
#include "boot_protocol.h"
#include "transport.h"

namespace rig {

bool is_block_report(const uint8_t *data, size_t size)
{
    return size > 0 && data[0] == BOOT_REPORT_BLOCK;
}

const std::vector<uint8_t> &bootloader_report_descriptor()
{
    static const std::vector<uint8_t> rd = {
        0x06, 0x00,
        0xFF,        // usage page: vendor defined
        0x09, 0x01,  // usage 1
        0xA1, 0x01,  // collection: application
        0x15, 0x00,  //   logical minimum 0
        0x26, 0xFF,
        0x00,        //   logical maximum 255
        0x75, 0x08,  //   report size: 8 bits
        0x96, 0xFF,
        0x0F,  //   report count: 4095
        0x85, BOOT_REPORT_COMMAND,
        0x09, 0x02,
        0x91, 0x02,  // output report: command frames
        0x85, BOOT_REPORT_BLOCK,
        0x09, 0x03,
        0x91, 0x02,  // output report: block frames
        0x85, 0x01,
        0x09, 0x04,
        0x81, 0x02,  // input report 1
        0x85, 0x02,
        0x09, 0x05,
        0x81, 0x02,  // input report 2
        0xC0,        // end collection
    };
    return rd;
}

std::unique_ptr<Transport> make_route_transport(const std::string &route,
                                                const DeviceIdentity &identity,
                                                ReportHandler handler)
{
    if (route == "uhid")
        return make_uhid_transport(identity, std::move(handler));
    UsbShape shape;
    if (route == "usb-fs")
        shape.high_speed = false;
    else if (route == "usb-ep0")
        shape.interrupt_out = false;
    else if (route != "usb")
        return nullptr;
    return make_usb_transport(identity, std::move(handler), shape);
}

}  // namespace rig
