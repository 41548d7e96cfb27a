// What may reach the console of the text a device sends, the same rule on every platform.
#include "console.h"
#include "console_shows.h"

void console_make_printable(wchar_t *text)
{
    for (; *text; text++) {
        wchar_t c = *text;
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            *text = L'?';
            continue;
        }
        if (c < 0x7F)
            continue;
        if (!console_shows(c))
            *text = L'?';
    }
}
