// The system on Windows: the standard handles, Sleep, the image opened by its wide name and read
// on its handle, with its state from GetFileInformationByHandle, the Windows backend's words for a
// device it found but could not open, and the processor's features as the compiler's probe
// reports them.
#include "system.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "console.h"
#include "wide_text.h"

void guard_standard_streams(void)
{
    static const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    FILE *const streams[] = {stdin, stdout, stderr};
    for (int i = 0; i < 3; i++) {
        HANDLE handle = GetStdHandle(ids[i]);
        if (handle != NULL && handle != INVALID_HANDLE_VALUE && _fileno(streams[i]) >= 0)
            continue;
        // The lower streams are in place by now, so the stream takes its own descriptor number
        // again; the process's handle follows it for whatever asks the system directly.
        if (!freopen("NUL", i == 0 ? "r" : "w", streams[i]))
            continue;
        intptr_t opened = _get_osfhandle(_fileno(streams[i]));
        if (opened != -1)
            SetStdHandle(ids[i], (HANDLE)opened);
    }
}

void pause_ms(int milliseconds)
{
    // A negative length cast to a DWORD would be a pause of weeks, -1 one without end.
    if (milliseconds <= 0)
        return;
    Sleep((DWORD)milliseconds);
}

// Opening the image file by its wide name: the path is the UTF-8 that wmain made of the command
// line, turned back into the very UTF-16 units that were typed. A console or another character
// device is refused.
enum { WIDE_PATH_MAX = 32768 };

image_file open_image(const char *path)
{
    static wchar_t wide[WIDE_PATH_MAX];
    if (!utf8_to_wide(path, wide, WIDE_PATH_MAX))
        return IMAGE_FILE_NONE;
    // Others may read and even replace the file meanwhile, as with fopen. A pipe's name is
    // opened only when its server is there, and fails at once otherwise: no wait for a writer.
    HANDLE handle =
        CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return IMAGE_FILE_NONE;
    // A console (CON, CONIN$) or another character device would be read keystroke by keystroke
    // as image bytes once a device is there: not a file. A pipe stays an image.
    if (GetFileType(handle) == FILE_TYPE_CHAR) {
        CloseHandle(handle);
        return IMAGE_FILE_NONE;
    }
    return (image_file)handle;
}

long long read_image(image_file file, uint8_t *buf, size_t len)
{
    DWORD want = len > 0x40000000 ? 0x40000000 : (DWORD)len;
    DWORD got = 0;
    if (ReadFile((HANDLE)file, buf, want, &got, nullptr))
        return (long long)got;
    // A pipe whose writer has closed its end is at its end, as on POSIX.
    DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
        return 0;
    return -1;
}

void close_image(image_file file)
{
    CloseHandle((HANDLE)file);
}

int image_file_state(image_file file, struct image_file_state *state)
{
    *state = {};
    if (GetFileType((HANDLE)file) != FILE_TYPE_DISK)
        return 1;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle((HANDLE)file, &info))
        return 0;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return 1;
    state->regular = 1;
    state->volume = info.dwVolumeSerialNumber;
    state->index = ((unsigned long long)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    state->size = (long long)(((unsigned long long)info.nFileSizeHigh << 32) | info.nFileSizeLow);
    // The last write time in 100 ns steps since 1601, split as the POSIX times are.
    unsigned long long written = ((unsigned long long)info.ftLastWriteTime.dwHighDateTime << 32) |
                                 info.ftLastWriteTime.dwLowDateTime;
    state->modified_s = (long long)(written / 10000000);
    state->modified_ns = (long long)(written % 10000000) * 100;
    return 1;
}

// The refusal as hidapi's Windows backend (windows/hid.c) words it: when hid_open found a device
// of the identity, it calls hid_open_path, whose failures leave "<step>: (0x<code>) <system
// message>" as the global error, "open_device" being the step that opens the device's interface.
// After an open that found none the error names no step. The interface path is not in the text,
// so the device is named by its hardware ID, as Device Manager shows it.
static const wchar_t *const REFUSING_STEPS[] = {
    L"open_device: (0x",
    L"set input buffers: (0x",
    L"get preparsed data: (0x",
    // A device that another program holds without sharing opens for its attributes alone; the
    // first read then fails (the pass checks with one that waits for nothing).
    L"ReadFile: (0x",
};
static const wchar_t MESSAGE_START[] = L") ";

const char DEVICE_REFUSAL_ADVICE[] = "Another program may be holding it: close that program, or "
                                     "unplug the device and plug it in again.";

int device_refusal_read(const wchar_t *error, unsigned short vendor, unsigned short product,
                        wchar_t *device, wchar_t *reason)
{
    if (!error)
        return 0;
    int refused = 0;
    for (const wchar_t *step : REFUSING_STEPS)
        refused |= wcsncmp(error, step, wcslen(step)) == 0;
    if (!refused)
        return 0;

    swprintf(device, DEVICE_TEXT_MAX, L"USB\\VID_%04X&PID_%04X", vendor, product);
    const wchar_t *message = wcsstr(error, MESSAGE_START);
    if (message && message[wcslen(MESSAGE_START)])
        message += wcslen(MESSAGE_START);
    else
        message = L"unknown reason";
    wcsncpy(reason, message, DEVICE_TEXT_MAX - 1);
    reason[DEVICE_TEXT_MAX - 1] = 0;
    // The system's message ends in a full stop; the line adds its own.
    size_t length = wcslen(reason);
    while (length > 0 && (reason[length - 1] == L'.' || reason[length - 1] == L' '))
        reason[--length] = 0;
    console_make_printable(reason);
    return 1;
}

// A device's claim is a named mutex in the global namespace, named after the device's interface
// path: it lives as long as a handle to it is open, and the system closes the handles of a
// program that ends, however it ends. A name holds no backslash, so the path's become slashes; a
// path too long for a name is named by its FNV-1a hash instead. Unlike a lock on the device, a
// name can be taken by any process, with no access to the device: a device whose claim stays
// taken is named on the waiting screen, so the operator learns of it either way.
static const wchar_t CLAIM_PREFIX[] = L"Global\\romwrite-claim:";
enum { CLAIM_NAME_MAX = 256 };

int device_claim_take(const char *path, device_claim *claim)
{
    *claim = DEVICE_CLAIM_NONE;
    wchar_t name[CLAIM_NAME_MAX];
    size_t prefix = wcslen(CLAIM_PREFIX);
    wcscpy(name, CLAIM_PREFIX);
    if (prefix + strlen(path) < CLAIM_NAME_MAX) {
        size_t at = prefix;
        for (const char *c = path; *c; c++)
            name[at++] = *c == '\\' ? L'/' : (wchar_t)(unsigned char)*c;
        name[at] = 0;
    } else {
        unsigned long long hash = 14695981039346656037ull;
        for (const unsigned char *c = (const unsigned char *)path; *c; c++)
            hash = (hash ^ *c) * 1099511628211ull;
        swprintf(name + prefix, CLAIM_NAME_MAX - prefix, L"#%016llx", hash);
    }
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    if (!mutex) {
        // Another user's claim may be there and not ours to open: held all the same. Where the
        // system can make no mutex at all, the device is served unclaimed.
        return GetLastError() == ERROR_ACCESS_DENIED ? DEVICE_CLAIM_HELD : DEVICE_CLAIM_TAKEN;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return DEVICE_CLAIM_HELD;
    }
    *claim = (device_claim)mutex;
    return DEVICE_CLAIM_TAKEN;
}

void device_claim_release(device_claim claim)
{
    if (claim != DEVICE_CLAIM_NONE)
        CloseHandle((HANDLE)claim);
}

// The interface path means nothing to an operator; the hardware ID is what Device Manager shows,
// as for a device that cannot be opened.
void device_claim_name(const char *path, unsigned short vendor, unsigned short product,
                       wchar_t *device)
{
    (void)path;
    swprintf(device, DEVICE_TEXT_MAX, L"USB\\VID_%04X&PID_%04X", vendor, product);
}

// The file the path names now, opened for its attributes alone and shared with everyone, is the
// open one when the volume's serial number and the file index are the same. A pipe's name would
// connect to its server: a pipe is taken as named.
int image_path_names_file(const char *path, image_file file)
{
    if (GetFileType((HANDLE)file) != FILE_TYPE_DISK)
        return 1;
    static wchar_t wide[WIDE_PATH_MAX];
    if (!utf8_to_wide(path, wide, WIDE_PATH_MAX))
        return 0;
    HANDLE named = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION now, opened;
    int same = GetFileInformationByHandle(named, &now) &&
               GetFileInformationByHandle((HANDLE)file, &opened) &&
               now.dwVolumeSerialNumber == opened.dwVolumeSerialNumber &&
               now.nFileIndexHigh == opened.nFileIndexHigh &&
               now.nFileIndexLow == opened.nFileIndexLow;
    CloseHandle(named);
    return same;
}

const int DEVICE_OPEN_MAY_LACK_DATA_ACCESS = 1;

// A file name cannot hold "?", so "/?" names no image.
const char *const SYSTEM_HELP_WORD = "/?";

// Every x86-64 processor has SSE2; AVX2 is asked of the processor itself.
unsigned system_cpu_features(void)
{
    unsigned features = 0;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        features |= SYSTEM_CPU_AVX2;
#endif
    return features;
}
