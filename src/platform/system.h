// What the system gives the program, apart from the console, one section per concern: the
// entry, the standard streams, pauses, the image file and its state, the image's path, a refused
// device's wording and the advice for it, the claim on a device, access to a device's data, and
// the processor's features. One implementation per platform (src/platform/<platform>/), chosen by
// the build; nothing in it knows the program's phases or the bootloader's protocol.
#ifndef ROMWRITE_SYSTEM_H
#define ROMWRITE_SYSTEM_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

// --- Entry ---

// The program's entry, shared by every platform. The platform's own entry point calls it with
// the command line as it was typed: every file name in it opens as the very file that was meant.
// The arguments are UTF-8 where the system keeps them as wide text. Returns the exit status.
int romwrite_main(int argc, char **argv);

// The platform's own word for help, beside -h and --help, or null: "/?" on Windows, where users
// type it first and no file can be named so. On Linux "/?" is a file in the root folder.
extern const char *const SYSTEM_HELP_WORD;

// --- Standard streams ---

// Gives every missing standard stream (input, output, error) the null device. Called first
// thing, before anything is opened: a file or device opened later would otherwise take a missing
// stream's place, and the screen's text would be written into it.
void guard_standard_streams(void);

// --- Pauses ---

// Sleeps for `milliseconds`, resuming after a signal handler has run, and returns at once for 0 or
// less: the only way the program waits (between reply polls, discovery rounds, presence probes and
// passes). A program may link its own in place of this one: the fuzz targets return at once.
void pause_ms(int milliseconds);

// --- The image file and its state ---

// An open image file: the descriptor on Linux, the handle on Windows.
typedef intptr_t image_file;
enum { IMAGE_FILE_NONE = -1 };

// Opens the image for binary reading, by the name as typed, without blocking on a named pipe that
// has no writer. IMAGE_FILE_NONE when it cannot be opened; on Windows also when it names a
// console or another character device, whose reading would wait for keys.
image_file open_image(const char *path);

// Reads up to `len` bytes at the file's position straight into `buf`, taking a read that a
// signal interrupted up again (a stop and continue of the program is no end of the file). The
// count read, 0 at the end of the file, -1 on a read error. A pipe keeps this waiting for as long
// as its writer keeps it open and writes nothing.
long long read_image(image_file file, uint8_t *buf, size_t len);

void close_image(image_file file);

// What tells one state of a regular file from another: the file itself (device and inode; on
// Windows volume and file index), its size, and its modification and status-change times in full
// precision (on Windows the last write time).
struct image_file_state {
    int regular;  // nonzero for a regular file; the rest is then filled in
    unsigned long long volume, index;
    long long size;
    long long modified_s, modified_ns, changed_s, changed_ns;
};

// Fills `state` in; zero when the file's state cannot be known (then `state->regular` is zero).
int image_file_state(image_file file, struct image_file_state *state);

// --- The image's path ---

// Whether `path` still names the open image `file`: zero when the name has been given to another
// file since it was opened (renamed over, a symbolic link pointed elsewhere) or no longer names
// any (deleted). Nonzero when it does, or when that cannot be told of a file of its kind (a pipe
// on Windows, which an open by name would connect to).
int image_path_names_file(const char *path, image_file file);

// --- A refused device: its wording and the advice for it ---

// hidapi's word on a device it found but could not open. hid_open says only "no device"; whether
// a device of the identity is there but refused (permissions, or another program holding it) is
// in its error text, whose wording differs from one backend to the next. Each platform reads its
// own backend's wording, and gives the operator advice that fits that platform.

// Wide characters, terminator included, of the texts that name a device and say why it refused.
enum { DEVICE_TEXT_MAX = 256 };

// Reads `error`, hidapi's error text after a failed hid_open(vendor, product, nullptr) (null when
// it has none). Nonzero when a device of that identity was found but could not be opened; then
// `device` names the device as the operator can find it, worded to follow "The device" ("at
// /dev/hidraw3"), and `reason` says why, both DEVICE_TEXT_MAX wide characters, printable and
// terminated. Zero when no such device was there.
int device_refusal_read(const wchar_t *error, unsigned short vendor, unsigned short product,
                        wchar_t *device, wchar_t *reason);

// What the operator can do about a refused device: one sentence, ending in a full stop.
extern const char DEVICE_REFUSAL_ADVICE[];

// --- The claim on a device ---

// A claim on a device, so that two programs never drive the same one: held from before the first
// frame until the device is closed. It is taken through the device itself, so only a program
// allowed to open the device can hold it; it leaves nothing behind, and the system drops it when
// the program ends, however it ends. Keyed by the device's path as hidapi gives it.
typedef intptr_t device_claim;
enum { DEVICE_CLAIM_NONE = -1 };

// What became of a claim asked for.
enum {
    DEVICE_CLAIM_HELD = 0,    // another program holds it: the device is left alone
    DEVICE_CLAIM_TAKEN = 1,   // ours, to be released once the device is closed
    DEVICE_CLAIM_DENIED = 2,  // the device cannot be opened to claim it: it is not served
};

// Claims the device at `path`: one of the DEVICE_CLAIM_ values. When taken, `claim` is to be
// released once the device is closed; otherwise it is DEVICE_CLAIM_NONE.
int device_claim_take(const char *path, device_claim *claim);
void device_claim_release(device_claim claim);

// Names the device at `path`, of the identity `vendor`:`product`, as the operator can find it,
// worded as device_refusal_read words `device` ("at /dev/hidraw3"): DEVICE_TEXT_MAX wide
// characters, printable and terminated.
void device_claim_name(const char *path, unsigned short vendor, unsigned short product,
                       wchar_t *device);

// --- Access to a device's data ---

// Nonzero where hidapi may open a device without access to its data: its Windows backend opens a
// device that another program holds without sharing for its attributes alone, where every
// transfer then fails. There the pass checks a device before it takes it.
extern const int DEVICE_OPEN_MAY_LACK_DATA_ACCESS;

// --- Processor features ---

// The processor features that faster code paths need, as the system reports them.
enum {
    SYSTEM_CPU_AVX2 = 1 << 0,  // x86-64: 32-byte vectors
    SYSTEM_CPU_NEON = 1 << 1,  // ARM: 16-byte vectors
};

// The SYSTEM_CPU_ features of the processor the program runs on, or-ed together.
unsigned system_cpu_features(void);

#endif
