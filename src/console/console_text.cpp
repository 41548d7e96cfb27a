// What may reach the console of the text a device sends: the same rule on every platform.
#include "console.h"

#include <limits.h>
#include <string.h>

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
