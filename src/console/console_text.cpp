// Text for the console, the same on every platform: formatted output that is on the screen
// before the call returns, and what may reach it of the text a device sends.
#include "console.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

int console_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int written = vfprintf(stdout, format, args);
    va_end(args);
    fflush(stdout);
    return written;
}

void console_make_printable(wchar_t *text)
{
    mbstate_t state;
    memset(&state, 0, sizeof state);
    char bytes[MB_LEN_MAX];
    for (; *text; text++) {
        wchar_t c = *text;
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            *text = L'?';
            continue;
        }
        if (c < 0x7F)
            continue;
        if (wcrtomb(bytes, c, &state) == (size_t)-1) {
            memset(&state, 0, sizeof state);
            *text = L'?';
        }
    }
}
