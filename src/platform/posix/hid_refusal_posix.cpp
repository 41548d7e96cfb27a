// The refusal as hidapi's hidraw backend words it: after hid_open found a device of the identity
// but could not open its node, its global error is "Failed to open a device with path '<node>':
// <errno text>"; after an open that found none it says something else. Reading this costs
// nothing, where enumerating the devices again after each failed open would double the cost of
// every discovery round.
#include "hid_refusal.h"

#include <hidapi.h>

#include "console.h"

static const wchar_t REFUSED_PREFIX[] = L"Failed to open a device with path '";
static const wchar_t REFUSED_SEPARATOR[] = L"': ";

const char HID_REFUSAL_ADVICE[] = "Install the udev rule 70-romwrite.rules (see man romwrite), "
                                  "then unplug the device and plug it in again.";

int hid_refusal_read(unsigned short vendor, unsigned short product, wchar_t *device,
                     wchar_t *reason)
{
    (void)vendor;
    (void)product;
    const wchar_t *error = hid_error(nullptr);
    const size_t prefix = wcslen(REFUSED_PREFIX);
    if (!error || wcsncmp(error, REFUSED_PREFIX, prefix) != 0)
        return 0;

    // The text belongs to hidapi and is replaced by its next call: "<node>': <reason>" is kept,
    // after the word that makes the node read as a place.
    wcscpy(device, L"at ");
    wcsncpy(device + 3, error + prefix, HID_REFUSAL_TEXT_MAX - 4);
    device[HID_REFUSAL_TEXT_MAX - 1] = 0;
    // The reason, an errno text, holds no quote; a node name might.
    wchar_t *cut = nullptr;
    for (wchar_t *at = wcsstr(device, REFUSED_SEPARATOR); at;
         at = wcsstr(at + 1, REFUSED_SEPARATOR))
        cut = at;
    wcscpy(reason, L"unknown reason");
    if (cut) {
        *cut = 0;
        wcsncpy(reason, cut + wcslen(REFUSED_SEPARATOR), HID_REFUSAL_TEXT_MAX - 1);
        reason[HID_REFUSAL_TEXT_MAX - 1] = 0;
    }
    console_make_printable(device);
    console_make_printable(reason);
    return 1;
}
