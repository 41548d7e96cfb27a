// Between the rule for device text (console_text.cpp) and each platform's console: whether the
// output can show a character as itself.
#ifndef ROMWRITE_CONSOLE_SHOWS_H
#define ROMWRITE_CONSOLE_SHOWS_H

#include <wchar.h>

// Nonzero when `c`, neither a control character nor ASCII, reaches the operator as itself.
int console_shows(wchar_t c);

#endif
