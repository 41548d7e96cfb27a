// What may reach the console of the text a device sends, the same rule on every platform.
#include "console.h"
#include "hidden_characters.h"

// Characters that reorder the text around them (a device could make its serial number read as
// another one) or that show nothing at all.
static int is_hidden(unsigned long c)
{
    size_t lo = 0, hi = sizeof HIDDEN_CHARACTERS / sizeof HIDDEN_CHARACTERS[0];
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (c < HIDDEN_CHARACTERS[mid][0])
            hi = mid;
        else if (c > HIDDEN_CHARACTERS[mid][1])
            lo = mid + 1;
        else
            return 1;
    }
    return 0;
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
            c = 0x10000 + ((c - 0xD800) << 10) + ((unsigned long)text[1] - 0xDC00);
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
        if (is_control(c) || is_hidden(c) || !console_shows(text, units)) {
            for (size_t i = 0; i < units; i++)
                text[i] = L'?';
        }
        text += units - 1;
    }
}
