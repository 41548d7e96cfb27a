// What may reach the console of the text a device sends, the same rule on every platform.
#include "console.h"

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

void console_make_printable(wchar_t *text)
{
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
        if (is_control(c) || is_bidi_control(c) || !console_shows(text, units)) {
            for (size_t i = 0; i < units; i++)
                text[i] = L'?';
        }
        text += units - 1;
    }
}
