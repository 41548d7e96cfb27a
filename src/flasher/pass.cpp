// The pass loop: find a device, identify it, run the phases, wait for it to be unplugged.
#include "pass.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <hidapi.h>

#include "boot.h"
#include "console.h"
#include "device_ids.h"
#include "image.h"
#include "romwrite_version.h"
#include "status.h"
#include "system.h"

// hidapi's word on the last open that gave no device, kept past its next call, which replaces it.
enum { OPEN_ERROR_CHARS = 512 };

static void keep_error(wchar_t *kept, const wchar_t *error)
{
    size_t length = error ? wcslen(error) : 0;
    if (length > OPEN_ERROR_CHARS - 1)
        length = OPEN_ERROR_CHARS - 1;
    if (length)
        wmemcpy(kept, error, length);
    kept[length] = 0;
}

// Whether the device just opened can be served: where hidapi may open a device without access to
// its data, a read that waits for nothing tells. Otherwise closes it, keeps the reason in `error`
// and returns zero.
static int has_data_access(hid_device *dev, wchar_t *error)
{
    if (!DEVICE_OPEN_MAY_LACK_DATA_ACCESS || boot_check_data_access(dev) >= 0)
        return 1;
    keep_error(error, hid_error(dev));
    hid_close(dev);
    return 0;
}

// Discovery rounds (about 200 ms each) in a row that an attached device may stay claimed by
// another program before the operator is told: a program that simply finishes its pass, or
// lets a device go between passes, is not worth a word.
enum { HELD_ROUNDS_BEFORE_HINT = 10 };

// The devices found claimed by another program during one wait, each named once. A bench has a
// handful of devices attached at a time; past HELD_DEVICES_MAX, one whose rounds were broken
// makes room, and a device with no room left is simply not named.
enum { HELD_DEVICES_MAX = 16 };

// Paths longer than this are told apart by their first HELD_PATH_MAX - 1 bytes: a hidraw node's
// or a Windows interface path is far shorter.
enum { HELD_PATH_MAX = 256 };

struct held_device {
    char path[HELD_PATH_MAX];  // the path hidapi gives; empty for a free entry
    unsigned last_round;
    int rounds;  // rounds in a row in which it was found claimed
    int told;
};

struct held_devices {
    unsigned round;  // the discovery round under way, from 1
    struct held_device device[HELD_DEVICES_MAX];
};

// Called for a device of identity `id` found claimed by another program: once it has been so for
// more than HELD_ROUNDS_BEFORE_HINT rounds in a row, names it, once in this wait.
static void note_held_device(struct held_devices *held, struct device_id id, const char *path)
{
    if (!path[0])
        return;
    struct held_device *entry = nullptr;
    for (struct held_device &d : held->device) {
        if (d.path[0] && strncmp(d.path, path, HELD_PATH_MAX - 1) == 0) {
            entry = &d;
            break;
        }
        if (!entry && (!d.path[0] || (!d.told && d.last_round + 1 < held->round)))
            entry = &d;
    }
    if (!entry)
        return;
    if (strncmp(entry->path, path, HELD_PATH_MAX - 1) != 0) {
        *entry = {};
        snprintf(entry->path, sizeof entry->path, "%s", path);
    }
    if (entry->last_round == held->round)
        return;
    entry->rounds = entry->last_round + 1 == held->round ? entry->rounds + 1 : 1;
    entry->last_round = held->round;
    if (entry->told || entry->rounds <= HELD_ROUNDS_BEFORE_HINT)
        return;
    wchar_t device[DEVICE_TEXT_MAX];
    device_claim_name(path, id.vendor, id.product, device);
    console_printf("The device %ls is being used by another program: finish with it there, or "
                   "end that program.\n",
                   device);
    entry->told = 1;
}

// Claims the device at `path` for this program. Zero when it is not ours to serve: claimed by
// another program (noted in `held`), or not to be claimed at all.
static int claim_device(const char *path, struct device_id id, device_claim *claim,
                        struct held_devices *held)
{
    int taken = device_claim_take(path, claim);
    if (taken == DEVICE_CLAIM_HELD)
        note_held_device(held, id, path);
    return taken == DEVICE_CLAIM_TAKEN;
}

// Another device of the identity that no other program has claimed, in hidapi's order, opened
// and claimed; null when there is none.
static hid_device *open_unclaimed(struct device_id id, device_claim *claim, wchar_t *error,
                                  struct held_devices *held)
{
    hid_device *dev = nullptr;
    struct hid_device_info *list = hid_enumerate(id.vendor, id.product);
    for (struct hid_device_info *info = list; info && !dev; info = info->next) {
        if (!info->path || !claim_device(info->path, id, claim, held))
            continue;
        dev = hid_open_path(info->path);
        if (!dev)
            keep_error(error, hid_error(nullptr));
        else if (!has_data_access(dev, error))
            dev = nullptr;
        if (!dev)
            device_claim_release(*claim);
    }
    hid_free_enumeration(list);
    if (!dev)
        *claim = DEVICE_CLAIM_NONE;
    return dev;
}

// Opens the first device of the identity, as hid_open finds it, and claims it before anything is
// sent to it. When it is not ours to serve (another program has claimed it), it is closed
// untouched and another device of the identity that nobody has claimed is taken in its place;
// when there is none, it is as if no device of the identity were attached. On null, `error` holds
// hidapi's word on why (empty for none).
static hid_device *open_identity(struct device_id id, device_claim *claim, wchar_t *error,
                                 struct held_devices *held)
{
    *claim = DEVICE_CLAIM_NONE;
    hid_device *dev = hid_open(id.vendor, id.product, nullptr);
    if (!dev) {
        keep_error(error, hid_error(nullptr));
        return nullptr;
    }
    error[0] = 0;
    struct hid_device_info *info = hid_get_device_info(dev);
    // A device whose path hidapi cannot tell is served unclaimed, as before claims.
    if (info && info->path && !claim_device(info->path, id, claim, held)) {
        hid_close(dev);
        return open_unclaimed(id, claim, error, held);
    }
    if (!has_data_access(dev, error)) {
        device_claim_release(*claim);
        *claim = DEVICE_CLAIM_NONE;
        return nullptr;
    }
    return dev;
}

// Discovery rounds in a row that an attached device may refuse to open before the operator is
// told: right after plug-in udev may still be setting the node's permissions.
enum { REFUSED_ROUNDS_BEFORE_HINT = 5 };

// Called after an open of one identity gave no device, with hidapi's word on it and that
// identity's count of refusals in a row: when a device of it has refused to open for more than
// REFUSED_ROUNDS_BEFORE_HINT rounds, names it and the reason, once.
static void report_unopenable_device(struct device_id id, const wchar_t *error, int *refused_rounds,
                                     int *told)
{
    if (*told)
        return;
    wchar_t device[DEVICE_TEXT_MAX];
    wchar_t reason[DEVICE_TEXT_MAX];
    if (!device_refusal_read(error, id.vendor, id.product, device, reason)) {
        *refused_rounds = 0;
        return;
    }
    if (++*refused_rounds <= REFUSED_ROUNDS_BEFORE_HINT)
        return;
    console_printf("The device %ls cannot be opened: %ls. %s\n", device, reason,
                   DEVICE_REFUSAL_ADVICE);
    *told = 1;
}

// Waits for a device under any of its identities and claims it. Returns it, or null when a key
// ended the wait (the key consumed and the screen cleared).
static hid_device *wait_for_device(device_claim *claim)
{
    wchar_t error[OPEN_ERROR_CHARS];
    int refused_rounds[DEVICE_ID_COUNT] = {};
    int told = 0;
    struct held_devices held = {};
    held.round = 1;
    // Each round tries every identity in the table's order, and a key ends the wait after any
    // identity that gave no device.
    for (;;) {
        for (unsigned i = 0; i < DEVICE_ID_COUNT; i++) {
            hid_device *dev = open_identity(DEVICE_IDS[i], claim, error, &held);
            if (dev)
                return dev;
            report_unopenable_device(DEVICE_IDS[i], error, &refused_rounds[i], &told);
            if (console_key_pressed()) {
                console_read_key();
                console_clear();
                return nullptr;
            }
        }
        pause_ms(DISCOVERY_PAUSE_MS);
        held.round++;
    }
}

typedef int (*identity_getter)(hid_device *, wchar_t *, size_t);

// Wide characters in the buffer that takes a device's manufacturer, product or serial number.
enum { IDENTITY_STRING_CHARS = 256 };

// Reads one identity string into `text`, saying so when the device would not give it; the line
// is printed with whatever the buffer then holds. Returns the string's first character as the
// device gave it, before anything unprintable is replaced.
static int read_identity_string(hid_device *dev, identity_getter get, wchar_t *text,
                                const char *failure)
{
    // The getter is given one character less than the buffer so that it always ends in a
    // terminator, whatever a device reports.
    const size_t capacity = IDENTITY_STRING_CHARS - 1;

    text[0] = 0;
    text[capacity] = 0;
    if (get(dev, text, capacity) < 0)
        console_printf("%s", failure);
    int first = (int)text[0];
    console_make_printable(text);
    return first;
}

// The manufacturer, product and serial number lines. `text` holds IDENTITY_STRING_CHARS characters.
static void print_identity(hid_device *dev, wchar_t *text)
{
    read_identity_string(dev, hid_get_manufacturer_string, text,
                         "Unable to read manufacturer string\n");
    console_printf("Manufacturer String:    %ls\n", text);

    read_identity_string(dev, hid_get_product_string, text, "Unable to read product string\n");
    console_printf("Product String:         %ls\n", text);

    int first = read_identity_string(dev, hid_get_serial_number_string, text,
                                     "Unable to read serial number string\n");
    // The first character's code comes before the text, so that an operator can tell a serial
    // that is empty (0) or made only of what cannot be shown from one that starts with a letter.
    console_printf("Serial Number String:   (%d) %ls", first, text);
    console_printf("\n");
}

// Probes the device every PRESENCE_PAUSE_MS until it is gone or a key is waiting; the key is
// left waiting.
static void wait_for_disconnect(hid_device *dev)
{
    // The device has no unplug notification; a write to a device that is gone fails.
    for (;;) {
        pause_ms(PRESENCE_PAUSE_MS);
        if (boot_write_register(dev, BOOT_REG_CRC, nullptr, 0) < 1)
            return;
        if (console_key_pressed())
            return;
    }
}

enum after_pass run_pass(const char *image_path, struct image_buffer *image_buffer)
{
    image_file file = IMAGE_FILE_NONE;
    struct image image = {};
    wchar_t identity_string[IDENTITY_STRING_CHARS];

    console_clear();
    if (image_path) {
        // Opened anew on every pass, so each device gets the image from its start.
        if (open_pass_image(image_path, &file) != PASS_OK)
            return AFTER_PASS_EXIT;
    }
    console_printf("Velorin Flash Programming Utility Version %s\n\n", ROMWRITE_VERSION);
    console_printf("Please insert the USB cable now or press any key to exit\n");

    device_claim claim = DEVICE_CLAIM_NONE;
    hid_device *dev = wait_for_device(&claim);
    if (!dev) {
        if (image_path)
            close_image(file);
        return AFTER_PASS_EXIT;
    }
    console_clear();
    console_printf("\nVelorin device detected.\n");
    print_identity(dev, identity_string);
    hid_set_nonblocking(dev, 1);

    // The image is read once, whole, before any frame goes to the device; the device gets that
    // copy, and only when the file has not changed since, up to the unlock, and the path still
    // names it. The file opened at the pass's start may no longer be the one the path names: the
    // device gets the one it names now, the file the operator put there while the pass waited.
    int outcome = PASS_OK;
    if (image_path)
        outcome = reopen_if_replaced(image_path, &file);
    if (image_path && outcome == PASS_OK)
        outcome = load_image(image_path, file, image_buffer, &image);
    if (outcome == PASS_OK)
        outcome = report_versions(dev);
    if (image_path && outcome == PASS_OK)
        outcome = image_still_unchanged(image_path, file, &image);
    if (image_path) {
        // Nothing reads the file after this; the disconnect wait can be long.
        if (file != IMAGE_FILE_NONE)
            close_image(file);
        if (outcome == PASS_OK)
            outcome = program_image(dev, &image);
    }
    if (outcome == PASS_OK)
        verify_crc(dev);
    if (!image_path)
        print_status_note();
    else if (outcome == PASS_OK)
        outcome = report_new_version(dev);
    console_printf("Please disconnect the device.\n");
    if (outcome == PASS_OK)
        wait_for_disconnect(dev);

    hid_close(dev);
    device_claim_release(claim);

    if (console_key_pressed()) {
        console_read_key();
        return AFTER_PASS_EXIT;
    }
    if (outcome == PASS_IMAGE_FAILED)
        return AFTER_PASS_EXIT;
    pause_ms(NEXT_PASS_PAUSE_MS);
    return AFTER_PASS_WAIT_FOR_DEVICE;
}
