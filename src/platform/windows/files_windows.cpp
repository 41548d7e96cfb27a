#include "files.h"

#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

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
