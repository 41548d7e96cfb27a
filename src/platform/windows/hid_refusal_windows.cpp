// The refusal as hidapi's Windows backend (windows/hid.c) words it: when hid_open found a device
// of the identity, it calls hid_open_path, whose failures leave "<step>: (0x<code>) <system
// message>" as the global error, "open_device" being the step that opens the device's interface.
// After an open that found none the error names no step. The interface path is not in the text,
// so the device is named by its hardware ID, as Device Manager shows it.
#include "hid_refusal.h"

#include <stdio.h>

#include <hidapi.h>

#include "console.h"

static const wchar_t *const REFUSING_STEPS[] = {
    L"open_device: (0x",
    L"set input buffers: (0x",
    L"get preparsed data: (0x",
};
static const wchar_t MESSAGE_START[] = L") ";

const char HID_REFUSAL_ADVICE[] = "Another program may be holding it: close that program, or "
                                  "unplug the device and plug it in again.";

int hid_refusal_read(unsigned short vendor, unsigned short product, wchar_t *device,
                     wchar_t *reason)
{
    const wchar_t *error = hid_error(nullptr);
    if (!error)
        return 0;
    int refused = 0;
    for (const wchar_t *step : REFUSING_STEPS)
        refused |= wcsncmp(error, step, wcslen(step)) == 0;
    if (!refused)
        return 0;

    swprintf(device, HID_REFUSAL_TEXT_MAX, L"USB\\VID_%04X&PID_%04X", vendor, product);
    const wchar_t *message = wcsstr(error, MESSAGE_START);
    if (message && message[wcslen(MESSAGE_START)])
        message += wcslen(MESSAGE_START);
    else
        message = L"unknown reason";
    wcsncpy(reason, message, HID_REFUSAL_TEXT_MAX - 1);
    reason[HID_REFUSAL_TEXT_MAX - 1] = 0;
    // The system's message ends in a full stop; the line adds its own.
    size_t length = wcslen(reason);
    while (length > 0 && (reason[length - 1] == L'.' || reason[length - 1] == L' '))
        reason[--length] = 0;
    console_make_printable(reason);
    return 1;
}
