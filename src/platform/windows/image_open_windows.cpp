// Opening the image file on Windows, by its wide name: the path is the UTF-8 that wmain made of
// the command line, turned back into the very UTF-16 units that were typed.
#include "files.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "wide_text.h"

enum { WIDE_PATH_MAX = 32768 };

FILE *open_image(const char *path)
{
    static wchar_t wide[WIDE_PATH_MAX];
    if (!utf8_to_wide(path, wide, WIDE_PATH_MAX))
        return nullptr;
    // Others may read and even replace the file meanwhile, as with fopen. A pipe's name is
    // opened only when its server is there, and fails at once otherwise: no wait for a writer.
    HANDLE handle =
        CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    // A console (CON, CONIN$) or another character device would be read keystroke by keystroke
    // as image bytes once a device is there: not a file. A pipe stays an image.
    if (GetFileType(handle) == FILE_TYPE_CHAR) {
        CloseHandle(handle);
        return nullptr;
    }
    int fd = _open_osfhandle((intptr_t)handle, _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    FILE *file = _fdopen(fd, "rb");
    if (!file)
        _close(fd);
    return file;
}
