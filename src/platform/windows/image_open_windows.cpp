// The image file on Windows: opened by its wide name (the path is the UTF-8 that wmain made of
// the command line, turned back into the very UTF-16 units that were typed), read on its handle,
// and its state as GetFileInformationByHandle gives it.
#include "files.h"

#include <windows.h>

#include "wide_text.h"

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
