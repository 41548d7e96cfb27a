// The system on Linux: the standard descriptors, pauses with nanosleep, the image opened without
// blocking on a FIFO, read on its descriptor and its state taken with fstat, the hidraw backend's
// words for a device it found but could not open, a device's claim as a lock on its node, and the
// processor's features as the compiler's probe and the kernel report them.
#include "system.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>
#if defined(__arm__)
#include <sys/auxv.h>
#endif

#include "console.h"

void guard_standard_streams(void)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lower ones are open by now, so the lowest free descriptor is this one. Without a
        // null device, the root directory read-only holds the place: every write to it fails.
        int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened < 0)
            opened = open("/", O_RDONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

// Weak, so that a program that defines its own (the fuzz targets, the virtual device's endurance
// test) takes its place even though this file is linked for the rest of what it holds.
__attribute__((weak)) void pause_ms(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    struct timespec pause = {milliseconds / 1000, (long)(milliseconds % 1000) * 1000000L};
    // Only a signal handler cuts the sleep short, and then the rest is slept. Any other error
    // would come back at once on every retry.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// A path may name a FIFO. Any file that opens is an image here, a terminal's device included.
image_file open_image(const char *path)
{
    // Opening a named pipe waits for a writer, and no key could end that wait. Without blocking,
    // a pipe with no writer simply reads as empty and its header is refused.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return IMAGE_FILE_NONE;
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

long long read_image(image_file file, uint8_t *buf, size_t len)
{
    for (;;) {
        ssize_t got = read((int)file, buf, len);
        if (got >= 0)
            return (long long)got;
        // A signal handler that ran (the terminal handed back on a stop) is no read error.
        if (errno != EINTR)
            return -1;
    }
}

void close_image(image_file file)
{
    close((int)file);
}

int image_file_state(image_file file, struct image_file_state *state)
{
    struct stat info;
    *state = {};
    if (fstat((int)file, &info) != 0)
        return 0;
    if (!S_ISREG(info.st_mode))
        return 1;
    state->regular = 1;
    state->volume = (unsigned long long)info.st_dev;
    state->index = (unsigned long long)info.st_ino;
    state->size = (long long)info.st_size;
    state->modified_s = (long long)info.st_mtim.tv_sec;
    state->modified_ns = (long long)info.st_mtim.tv_nsec;
    state->changed_s = (long long)info.st_ctim.tv_sec;
    state->changed_ns = (long long)info.st_ctim.tv_nsec;
    return 1;
}

// The refusal as hidapi's hidraw backend words it: after hid_open found a device of the identity
// but could not open its node, its global error is "Failed to open a device with path '<node>':
// <errno text>"; after an open that found none it says something else. Reading this costs
// nothing, where enumerating the devices again after each failed open would double the cost of
// every discovery round.
static const wchar_t REFUSED_PREFIX[] = L"Failed to open a device with path '";
static const wchar_t REFUSED_SEPARATOR[] = L"': ";

const char DEVICE_REFUSAL_ADVICE[] = "Install the udev rule 70-romwrite.rules (see man romwrite), "
                                     "then unplug the device and plug it in again.";

int device_refusal_read(const wchar_t *error, unsigned short vendor, unsigned short product,
                        wchar_t *device, wchar_t *reason)
{
    (void)vendor;
    (void)product;
    const size_t prefix = wcslen(REFUSED_PREFIX);
    if (!error || wcsncmp(error, REFUSED_PREFIX, prefix) != 0)
        return 0;

    // The text belongs to hidapi and is replaced by its next call: "<node>': <reason>" is kept,
    // after the word that makes the node read as a place.
    wcscpy(device, L"at ");
    wcsncpy(device + 3, error + prefix, DEVICE_TEXT_MAX - 4);
    device[DEVICE_TEXT_MAX - 1] = 0;
    // The reason, an errno text, holds no quote; a node name might.
    wchar_t *cut = nullptr;
    for (wchar_t *at = wcsstr(device, REFUSED_SEPARATOR); at;
         at = wcsstr(at + 1, REFUSED_SEPARATOR))
        cut = at;
    wcscpy(reason, L"unknown reason");
    if (cut) {
        *cut = 0;
        wcsncpy(reason, cut + wcslen(REFUSED_SEPARATOR), DEVICE_TEXT_MAX - 1);
        reason[DEVICE_TEXT_MAX - 1] = 0;
    }
    console_make_printable(device);
    console_make_printable(reason);
    return 1;
}

// A device's claim is an exclusive lock on the device's node itself, taken on a descriptor of its
// own: only a program that may open the node can take it, and since the lock belongs to the node
// and not to a name, programs in other network or mount namespaces, containers included, meet it
// as long as they reach the same node. The kernel drops it with the descriptor, when the program
// ends however it ends; the descriptor is not handed to programs started later. A read-only open
// is enough for a lock, and asks no more of the node than hidapi's own open did.
int device_claim_take(const char *path, device_claim *claim)
{
    *claim = DEVICE_CLAIM_NONE;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return DEVICE_CLAIM_DENIED;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        int held = errno == EWOULDBLOCK;
        close(fd);
        return held ? DEVICE_CLAIM_HELD : DEVICE_CLAIM_DENIED;
    }
    *claim = fd;
    return DEVICE_CLAIM_TAKEN;
}

void device_claim_release(device_claim claim)
{
    if (claim != DEVICE_CLAIM_NONE)
        close((int)claim);
}

// The path is the node ("/dev/hidraw3"), which is how the operator finds the device here.
void device_claim_name(const char *path, unsigned short vendor, unsigned short product,
                       wchar_t *device)
{
    (void)vendor;
    (void)product;
    // Byte by byte: a wide conversion would stop at the first byte the locale cannot read.
    size_t at = 0;
    for (const char *c = "at "; *c; c++)
        device[at++] = (wchar_t)*c;
    for (const unsigned char *c = (const unsigned char *)path; *c && at < DEVICE_TEXT_MAX - 1; c++)
        device[at++] = (wchar_t)*c;
    device[at] = 0;
    console_make_printable(device);
}

// The name is looked up afresh, through every symbolic link, as an open would; a file is the same
// file when its device and inode are.
int image_path_names_file(const char *path, image_file file)
{
    struct stat named, opened;
    if (stat(path, &named) != 0 || fstat((int)file, &opened) != 0)
        return 0;
    return named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

const char *const SYSTEM_HELP_WORD = nullptr;

// hidraw gives every open of a node the device's data: a refused node is refused at its open.
const int DEVICE_OPEN_MAY_LACK_DATA_ACCESS = 0;

// Every x86-64 processor has SSE2; AVX2 is asked of the processor itself. Every 64-bit ARM
// processor has NEON. Debian's armhf assumes VFPv3 only, so there the kernel says whether NEON is
// there.
unsigned system_cpu_features(void)
{
    unsigned features = 0;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        features |= SYSTEM_CPU_AVX2;
#elif defined(__aarch64__)
    features |= SYSTEM_CPU_NEON;
#elif defined(__arm__)
    if (getauxval(AT_HWCAP) & HWCAP_ARM_NEON)
        features |= SYSTEM_CPU_NEON;
#endif
    return features;
}
