#include "transport.h"

namespace rig {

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
