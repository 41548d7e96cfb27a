// hidapi's functions, played by the virtual world (world.h): one file behind hidapi.h, as each of
// hidapi's own backends is. Devices, their plug-ins and transfers are the world's business; this
// file turns them into hidapi's results and error texts.
#include <hidapi.h>

#include "world.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

struct hid_device_ {
    vdev::Handle handle;
    bool nonblocking = false;
    std::wstring error;
    // hid_get_device_info's answer, made on its first call and freed with the handle.
    struct hid_device_info *info = nullptr;
};

namespace {

using vdev::Device;

void set_error(hid_device *dev, const std::wstring &text)
{
    vdev::world().error = text;
    if (dev)
        dev->error = text;
}

// The device behind a handle, for a call that needs it there. A call on a device that has gone
// fails as hidraw's does; a transfer attempt (`call`) is logged.
Device *present(hid_device *dev, const char *call = nullptr)
{
    vdev::enter();
    Device *d = dev ? vdev::live(dev->handle) : nullptr;
    if (!d) {
        set_error(dev, L"Device disconnected");
        if (call && dev && dev->handle.device > 0)
            vdev::log_event(dev->handle.device, std::string("gone call=") + call);
    }
    return d;
}

// What the platform's hidapi backend says when it found a device but could not open it, so that
// the program reads the words it will meet in the field: hidraw names the node and the errno
// text; the Windows backend names the step that failed and the system's message.
std::wstring refusal_text(const std::string &node)
{
#ifdef _WIN32
    (void)node;
    return L"open_device: (0x00000020) The process cannot access the file because it is being "
           L"used by another process.";
#else
    return L"Failed to open a device with path '" + std::wstring(node.begin(), node.end()) +
           L"': Permission denied";
#endif
}

hid_device *open_found(Device *d)
{
    if (!d) {
        set_error(nullptr, L"No HID devices with requested VID/PID found in the system.");
        return nullptr;
    }
    auto *dev = new hid_device_;
    if (!vdev::open_device(*d, dev->handle)) {
        delete dev;
        set_error(nullptr, refusal_text(d->node));
        return nullptr;
    }
    set_error(nullptr, L"Success");
    return dev;
}

// One of the identity strings, cut to fit, or -1 when the scenario makes it unreadable.
int copy_string(hid_device *dev, const Device *d, bool fail, const std::wstring &value,
                wchar_t *out, size_t maxlen, const char *what)
{
    if (!d)
        return -1;
    if (fail) {
        set_error(dev, L"String not available");
        vdev::log_event(d->number, std::string("fault kind=string-fail string=") + what);
        return -1;
    }
    if (!out || maxlen == 0)
        return -1;
    size_t n = std::min(value.size(), maxlen - 1);
    std::wmemcpy(out, value.data(), n);
    out[n] = 0;
    return 0;
}

// One device as hid_enumerate and hid_get_device_info describe it, on the C heap as hidapi's are.
struct hid_device_info *device_info(const Device &d)
{
    auto *info =
        static_cast<struct hid_device_info *>(std::calloc(1, sizeof(struct hid_device_info)));
    if (!info)
        return nullptr;
    info->path = strdup(d.path.c_str());
    info->vendor_id = d.plan.vendor_id;
    info->product_id = d.plan.product_id;
    info->serial_number = wcsdup(d.serial.c_str());
    info->release_number = 0x0100;
    info->manufacturer_string = wcsdup(d.plan.manufacturer.c_str());
    info->product_string = wcsdup(d.plan.product.c_str());
    info->usage_page = 0xFF00;
    info->usage = 0x01;
    info->interface_number = 0;
    info->bus_type = HID_API_BUS_USB;
    return info;
}

}  // namespace

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void)
{
    vdev::enter();
    return 0;
}

int HID_API_EXPORT HID_API_CALL hid_exit(void)
{
    if (!vdev::world().configured)
        return 0;
    for (Device *d : vdev::world().attach_order)
        vdev::dump_flash(*d);
    vdev::log_event(0, "exit");
    return 0;
}

struct hid_device_info HID_API_EXPORT *HID_API_CALL hid_enumerate(unsigned short vendor_id,
                                                                  unsigned short product_id)
{
    vdev::enter();
    struct hid_device_info *head = nullptr, **tail = &head;
    for (Device *d : vdev::world().attach_order) {
        if (vendor_id != 0 && d->plan.vendor_id != vendor_id)
            continue;
        if (product_id != 0 && d->plan.product_id != product_id)
            continue;
        struct hid_device_info *info = device_info(*d);
        if (!info)
            break;
        *tail = info;
        tail = &info->next;
    }
    return head;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info *devs)
{
    while (devs) {
        struct hid_device_info *next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs->manufacturer_string);
        std::free(devs->product_string);
        std::free(devs);
        devs = next;
    }
}

HID_API_EXPORT hid_device *HID_API_CALL hid_open(unsigned short vendor_id,
                                                 unsigned short product_id,
                                                 const wchar_t *serial_number)
{
    vdev::enter();
    Device *d = vdev::find_attached(vendor_id, product_id, serial_number);
    // Every call counts towards a device's arrival, found or not: the device that arrives after
    // N look-ups is missed by those N.
    vdev::world().open_calls++;
    return open_found(d);
}

HID_API_EXPORT hid_device *HID_API_CALL hid_open_path(const char *path)
{
    vdev::enter();
    vdev::world().open_calls++;
    Device *d = vdev::find_attached_path(path);
    if (!d) {
        set_error(nullptr, L"Failed to open a device: No such file or directory");
        return nullptr;
    }
    return open_found(d);
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    Device *d = present(dev, "write");
    if (!d)
        return -1;
    int written = vdev::device_write(*d, data, length, dev->error);
    if (written < 0)
        set_error(dev, dev->error);
    return written;
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device *dev, unsigned char *data,
                                                 size_t length, int milliseconds)
{
    Device *d = present(dev, "read");
    if (!d)
        return -1;
    int got = vdev::device_read(*d, data, length, milliseconds != 0, dev->error);
    if (got < 0)
        set_error(dev, dev->error);
    return got;
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device *dev, unsigned char *data, size_t length)
{
    return hid_read_timeout(dev, data, length, dev && dev->nonblocking ? 0 : -1);
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device *dev, int nonblock)
{
    if (!present(dev))
        return -1;
    dev->nonblocking = nonblock != 0;
    return 0;
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device *dev)
{
    if (!dev)
        return;
    if (Device *d = vdev::live(dev->handle))
        vdev::close_device(*d);
    hid_free_enumeration(dev->info);
    delete dev;
}

struct hid_device_info HID_API_EXPORT *HID_API_CALL hid_get_device_info(hid_device *dev)
{
    Device *d = present(dev);
    if (!d)
        return nullptr;
    if (!dev->info)
        dev->info = device_info(*d);
    return dev->info;
}

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    Device *d = present(dev);
    return copy_string(dev, d, d && d->plan.fail_manufacturer, d ? d->plan.manufacturer : L"",
                       string, maxlen, "manufacturer");
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    Device *d = present(dev);
    return copy_string(dev, d, d && d->plan.fail_product, d ? d->plan.product : L"", string, maxlen,
                       "product");
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device *dev, wchar_t *string,
                                                     size_t maxlen)
{
    Device *d = present(dev);
    return copy_string(dev, d, d && d->plan.fail_serial, d ? d->serial : L"", string, maxlen,
                       "serial");
}

// The virtual device stands in for the hidapi release the Linux build links.
HID_API_EXPORT const char *HID_API_CALL hid_version_str(void)
{
    return HID_API_VERSION_STR;
}

HID_API_EXPORT const wchar_t *HID_API_CALL hid_error(hid_device *dev)
{
    const std::wstring &text = dev ? dev->error : vdev::world().error;
    return text.empty() ? L"Success" : text.c_str();
}

}  // extern "C"
