// UTF-16 to UTF-8 and back for the Windows platform, lone surrogates kept (wide_text.h).
#include "wide_text.h"

uint32_t wide_next(const wchar_t **text)
{
    // The cast keeps the unit as an unsigned 16-bit value, whatever the signedness or width of
    // wchar_t, so the range tests below see 0x0000 to 0xFFFF.
    uint32_t c = (uint16_t) * *text;
    if (c == 0)
        return 0;
    (*text)++;
    // A high surrogate joins only a low one that follows it. A high surrogate just before the
    // terminator reads 0 as `low`, fails the test and comes back alone, leaving the terminator
    // unread. A low surrogate met first falls straight through as itself.
    if (c >= 0xD800 && c < 0xDC00) {
        uint32_t low = (uint16_t) * *text;
        if (low >= 0xDC00 && low < 0xE000) {
            (*text)++;
            // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x10000 + 0xF400 + 0x200 = 0x1F600.
            return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    return c;
}

size_t wide_to_utf8(const wchar_t *text, char *out, size_t capacity)
{
    size_t used = 0;
    for (;;) {
        uint32_t c = wide_next(&text);
        if (c == 0)
            break;
        char bytes[4];
        size_t length;
        // A lone surrogate lands in the three-byte branch. 0xD800 becomes ED A0 80, which
        // utf8_next decodes back to 0xD800.
        if (c < 0x80) {
            bytes[0] = (char)c;
            length = 1;
        } else if (c < 0x800) {
            bytes[0] = (char)(0xC0 | c >> 6);
            bytes[1] = (char)(0x80 | (c & 0x3F));
            length = 2;
        } else if (c < 0x10000) {
            bytes[0] = (char)(0xE0 | c >> 12);
            bytes[1] = (char)(0x80 | (c >> 6 & 0x3F));
            bytes[2] = (char)(0x80 | (c & 0x3F));
            length = 3;
        } else {
            bytes[0] = (char)(0xF0 | c >> 18);
            bytes[1] = (char)(0x80 | (c >> 12 & 0x3F));
            bytes[2] = (char)(0x80 | (c >> 6 & 0x3F));
            bytes[3] = (char)(0x80 | (c & 0x3F));
            length = 4;
        }
        // Room for the whole character and the terminator is checked before any byte is copied, so
        // output ends on a character boundary. With capacity 4 and "a€", 'a' takes 1 byte and €
        // needs 1+3+1 = 5 > 4, so the result is "a" and 1 is returned.
        if (used + length + 1 > capacity)
            break;
        for (size_t i = 0; i < length; i++)
            out[used++] = bytes[i];
    }
    // With zero capacity nothing is written, not even the terminator.
    if (capacity > 0)
        out[used] = 0;
    return used;
}

uint32_t utf8_next(const char **text)
{
    const unsigned char *at = (const unsigned char *)*text;
    uint32_t c = at[0];
    if (c == 0)
        return 0;
    size_t length;
    uint32_t min;
    // Leads C0 and C1 could only give overlong two-byte forms, and leads from F5 could only give
    // values above 0x10FFFF. A stray continuation byte (80 to BF) as a lead is also invalid and
    // skipped by one byte.
    if (c < 0x80) {
        *text += 1;
        return c;
    } else if (c >= 0xC2 && c < 0xE0) {
        length = 2;
        min = 0x80;
        c &= 0x1F;
    } else if (c >= 0xE0 && c < 0xF0) {
        length = 3;
        min = 0x800;
        c &= 0x0F;
    } else if (c >= 0xF0 && c < 0xF5) {
        length = 4;
        min = 0x10000;
        c &= 0x07;
    } else {
        *text += 1;
        return TEXT_INVALID;
    }
    for (size_t i = 1; i < length; i++) {
        // A byte that is not a continuation, the terminator included, stops the character. The
        // text moves only past the bytes already accepted, so that byte is read again as the next
        // lead.
        if ((at[i] & 0xC0) != 0x80) {
            *text += i;
            return TEXT_INVALID;
        }
        c = c << 6 | (at[i] & 0x3F);
    }
    *text += length;
    // `min` rejects overlong forms: E0 80 80 decodes to 0, below 0x800. The upper bound rejects F4
    // 90 80 80, which is 0x110000. Surrogate code points such as ED A0 80 pass, which is how a
    // lone surrogate returns.
    if (c < min || c > 0x10FFFF)
        return TEXT_INVALID;
    return c;
}

int utf8_to_wide(const char *text, wchar_t *out, size_t capacity)
{
    size_t used = 0;
    for (;;) {
        uint32_t c = utf8_next(&text);
        if (c == 0)
            break;
        // The check needs two units for a pair or one otherwise, plus the terminator. Any invalid
        // character or overflow fails the whole call and leaves `out` as an empty string rather
        // than a partial one.
        if (c == TEXT_INVALID || used + (c >= 0x10000 ? 2 : 1) + 1 > capacity) {
            if (capacity > 0)
                out[0] = 0;
            return 0;
        }
        if (c >= 0x10000) {
            // For 0x1F600: 0xF600 >> 10 = 0x3D gives D83D, and 0xF600 & 0x3FF = 0x200 gives DE00.
            c -= 0x10000;
            out[used++] = (wchar_t)(0xD800 + (c >> 10));
            out[used++] = (wchar_t)(0xDC00 + (c & 0x3FF));
        } else {
            out[used++] = (wchar_t)c;
        }
    }
    out[used] = 0;
    return 1;
}
