// Between the rule for device text (console_text.cpp) and each platform's console: whether the
// output can show a character as itself.
#ifndef ROMWRITE_CONSOLE_SHOWS_H
#define ROMWRITE_CONSOLE_SHOWS_H

#include <stddef.h>
#include <wchar.h>

// Nonzero when the character at `text`, `units` wide characters (one, or a UTF-16 surrogate
// pair), neither a control character nor ASCII, reaches the operator as itself.
int console_shows(const wchar_t *text, size_t units);

#endif
