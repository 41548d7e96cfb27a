// What the system gives the program, apart from the console: the entry point, the standard
// streams, pauses, the image file, hidapi's word on a device it could not open, and the
// processor's features. One implementation per platform (src/platform/<platform>/), chosen by the
// build; nothing in it knows the program's phases or the bootloader's protocol.
#ifndef ROMWRITE_SYSTEM_H
#define ROMWRITE_SYSTEM_H

#include <stddef.h>
#include <stdio.h>
#include <wchar.h>

// The program's entry, shared by every platform. The platform's own entry point calls it with
// the command line as it was typed: every file name in it opens as the very file that was meant.
// The arguments are UTF-8 where the system keeps them as wide text. Returns the exit status.
int romwrite_main(int argc, char **argv);

// Gives every missing standard stream (input, output, error) the null device. Called first
// thing, before anything is opened: a file or device opened later would otherwise take a missing
// stream's place, and the screen's text would be written into it.
void guard_standard_streams(void);

// Sleeps for `milliseconds`, resuming after a signal handler has run, and returns at once for 0 or
// less: the only way the program waits (between reply polls, discovery rounds, presence probes and
// passes). A program may link its own in place of this one: the fuzz targets return at once.
void pause_ms(int milliseconds);

// Opens the image for binary reading, by the name as typed, without waiting for a writer on a
// named pipe. Null when it cannot be opened, or when the platform knows it for no image (each
// platform's file says which).
FILE *open_image(const char *path);

// The size in bytes of the regular file that `file` reads, or -1 when it is no regular file (a
// pipe, a device) or its size cannot be known.
long long regular_file_size(FILE *file);

// hidapi's word on a device it found but could not open. hid_open says only "no device"; whether
// a device of the identity is there but refused (permissions, or another program holding it) is
// in its error text, whose wording differs from one backend to the next. Each platform reads its
// own backend's wording, and gives the operator advice that fits that platform.
enum { HID_REFUSAL_TEXT_MAX = 256 };

// Reads `error`, hidapi's error text after a failed hid_open(vendor, product, nullptr) (null when
// it has none). Nonzero when a device of that identity was found but could not be opened; then
// `device` names the device as the operator can find it, worded to follow "The device" ("at
// /dev/hidraw3"), and `reason` says why, both HID_REFUSAL_TEXT_MAX wide characters, printable and
// terminated. Zero when no such device was there.
int hid_refusal_read(const wchar_t *error, unsigned short vendor, unsigned short product,
                     wchar_t *device, wchar_t *reason);

// What the operator can do about a refused device: one sentence, ending in a full stop.
extern const char HID_REFUSAL_ADVICE[];

// The processor features that faster code paths need, as the system reports them.
enum {
    SYSTEM_CPU_AVX2 = 1 << 0,  // x86-64: 32-byte vectors
    SYSTEM_CPU_NEON = 1 << 1,  // ARM: 16-byte vectors
};

// The SYSTEM_CPU_ features of the processor the program runs on, or-ed together.
unsigned system_cpu_features(void);

#endif
