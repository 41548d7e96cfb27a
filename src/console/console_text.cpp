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

// Formatting characters that reorder the text around them when shown: a device could make its
// serial number read as another one.
static int is_bidi_control(unsigned long c)
{
    return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

static int is_control(unsigned long c)
{
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0);
}

static int is_surrogate(unsigned long c)
{
    return c >= 0xD800 && c <= 0xDFFF;
}

// Whether the locale can show the `units` characters at `text` (one, or a UTF-16 surrogate pair).
static int convertible(const wchar_t *text, size_t units, mbstate_t *state)
{
    char bytes[2 * MB_LEN_MAX];
    size_t at = 0;
    for (size_t i = 0; i < units; i++) {
        size_t n = wcrtomb(bytes + at, text[i], state);
        if (n == (size_t)-1) {
            memset(state, 0, sizeof *state);
            return 0;
        }
        at += n;
    }
    return 1;
}

void console_make_printable(wchar_t *text)
{
    mbstate_t state;
    memset(&state, 0, sizeof state);
    for (; *text; text++) {
        // A negative wchar_t (signed on Linux) converts to a value far beyond any character.
        unsigned long c = (unsigned long)*text;
        if (c < 0x7F && !is_control(c))
            continue;
        size_t units = 1;
#if WCHAR_MAX <= 0xFFFF
        // UTF-16: a high surrogate followed by a low one is one character beyond U+FFFF; a half
        // on its own is none.
        if (c >= 0xD800 && c <= 0xDBFF && (unsigned long)text[1] >= 0xDC00 &&
            (unsigned long)text[1] <= 0xDFFF) {
            units = 2;
        } else if (is_surrogate(c)) {
            *text = L'?';
            continue;
        }
#else
        if (is_surrogate(c) || c > 0x10FFFF) {
            *text = L'?';
            continue;
        }
#endif
        if (is_control(c) || is_bidi_control(c) || !convertible(text, units, &state)) {
            for (size_t i = 0; i < units; i++)
                text[i] = L'?';
        }
        text += units - 1;
    }
}
