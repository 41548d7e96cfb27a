// Windows' UTF-16 text and the UTF-8 the rest of the program holds. A file name may hold a
// lone surrogate, which UTF-8 has no form for: it is kept as its own three bytes (the form a
// surrogate code point would take), so that a name comes back to the very units it was.
#ifndef ROMWRITE_WIDE_TEXT_H
#define ROMWRITE_WIDE_TEXT_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

// Marks a code point that could not be decoded.
enum { TEXT_INVALID = 0xFFFFFFFFu };

// Converts zero-terminated UTF-16 to zero-terminated UTF-8 in `out` of `capacity` bytes, cut at
// a whole character when it does not fit. Returns the bytes written, the terminator left out.
size_t wide_to_utf8(const wchar_t *text, char *out, size_t capacity);

// Converts zero-terminated UTF-8 back to zero-terminated UTF-16 in `out` of `capacity` units.
// Nonzero when every byte decoded and the whole text fitted.
int utf8_to_wide(const char *text, wchar_t *out, size_t capacity);

// The code point at `*text`, which moves past it: a surrogate code point for a lone surrogate,
// TEXT_INVALID for a byte that starts no character. Zero at the end.
uint32_t utf8_next(const char **text);

// The code point at `*text` in zero-terminated UTF-16, which moves past it: a pair as one code
// point, a lone surrogate as itself. Zero at the end.
uint32_t wide_next(const wchar_t **text);

#endif
