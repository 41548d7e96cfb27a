// The operator's console: text output, screen clearing, colours and single key presses. One
// implementation per platform, chosen by the build (src/platform/<platform>/); nothing else
// touches the terminal. Everything degrades quietly: where the output is no terminal or one that
// would show control sequences as text, nothing is cleared or coloured, and without a terminal to
// read no key is ever pressed.
#ifndef ROMWRITE_CONSOLE_H
#define ROMWRITE_CONSOLE_H

#include <stddef.h>
#include <wchar.h>

// Normal text is in the terminal's own colours as the program found them; the other two are
// bright foregrounds over the terminal's own background. The values are the system's names for
// them; each platform maps them to its own.
enum {
    COLOUR_DEFAULT = 7,  // normal text
    COLOUR_GOOD = 10,    // bright green
    COLOUR_BAD = 12,     // bright red
};

// Makes ready to print device strings, opens the operator's terminal (whatever standard input
// is) and switches it to single key presses without echo. Every key reaches the program, those
// that a terminal keeps for itself included; only the interrupt key still ends the program. The
// saved settings come back on every way out: console_close(), a normal exit, and the interrupt
// and the system's other ways of ending the program (which then end it exactly as they would
// have). Safe to call more than once.
void console_open(void);

// Restores the terminal exactly as it was found and lets it go. Safe to call more than once.
void console_close(void);

// Blanks the screen and its scrollback and puts the cursor top left, after everything printed so
// far. Does nothing when standard output is not a terminal or one that cannot be cleared.
void console_clear(void);

// True when at least one key press is waiting. Returns at once and consumes nothing.
int console_key_pressed(void);

// Consumes exactly one key press, all the bytes of a cursor or function key included. Waits for
// a key when none is waiting; returns at once when there is no terminal to read.
void console_read_key(void);

// Colour of the text printed from now on: COLOUR_DEFAULT, COLOUR_GOOD or COLOUR_BAD.
void console_set_colour(int attribute);

// printf to standard output; the text is on the screen before the call returns. The conversions
// every platform takes are %s (text as the command line hands it over), %ls, %d, %lld and %%.
int console_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Makes a device string safe to print with %ls: every character the output cannot show (see
// console_shows), every control character (a device must not be able to drive the terminal),
// every character that reorders the text shown around it or shows nothing (Unicode's
// bidirectional controls and default-ignorable characters: U+061C, U+200B to U+200F, U+FEFF, the
// tag characters, ...) and every value that is no character at all (a surrogate on its own,
// anything beyond U+10FFFF) becomes '?', each UTF-16 unit of it. A UTF-16 surrogate pair is one
// character. Printable ASCII is left as it is. `text` is zero-terminated.
void console_make_printable(wchar_t *text);

// Between the rule above, the same on every platform, and each platform's console: nonzero when
// the character at `text`, `units` wide characters (one, or a UTF-16 surrogate pair), neither a
// control character nor ASCII, reaches the operator as itself.
int console_shows(const wchar_t *text, size_t units);

#endif
