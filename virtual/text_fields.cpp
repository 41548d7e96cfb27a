// Numbers and unlock codes written by people. See text_fields.h.
#include "text_fields.h"

namespace vdev {

namespace {

// Gives -1 for a non-digit or for a digit not below the base, so 'a' is refused in base 10.
int digit_value(char c, unsigned base)
{
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    return v < (int)base ? v : -1;
}

}  // namespace

bool parse_number(const std::string &text, unsigned long max, unsigned long &out)
{
    unsigned base = 10;
    size_t at = 0;
    // Plain "0x", of length 2, stays decimal and then fails at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    }
    if (at == text.size())
        return false;
    unsigned long v = 0;
    for (; at < text.size(); at++) {
        int d = digit_value(text[at], base);
        // Refuses before v * base + d could pass max. Checking d > max first keeps max - d from
        // wrapping. With max 255: v=25, d=6 gives (255-6)/10 = 24 < 25, so it is refused.
        if (d < 0 || (unsigned long)d > max || v > (max - (unsigned long)d) / base)
            return false;
        v = v * base + (unsigned long)d;
    }
    out = v;
    return true;
}

bool parse_unlock_code(const std::string &text, UnlockCode &out)
{
    if (text.size() != 2 * out.size())
        return false;
    // Decodes into a copy, so out is left untouched when a later digit is bad.
    UnlockCode code{};
    for (size_t i = 0; i < code.size(); i++) {
        int high = digit_value(text[2 * i], 16), low = digit_value(text[2 * i + 1], 16);
        if (high < 0 || low < 0)
            return false;
        code[i] = (uint8_t)(high * 16 + low);
    }
    out = code;
    return true;
}

}  // namespace vdev
