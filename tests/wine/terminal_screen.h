// What a terminal shows after a stream of output: the stream is played through a terminal
// emulator (libvterm) and the screen read back, text and colour. Needed where the program's
// output is drawn by cursor addressing (a console host that redraws) and stripping escape
// sequences would lose or reorder text.
#ifndef ROMWRITE_WINE_TERMINAL_SCREEN_H
#define ROMWRITE_WINE_TERMINAL_SCREEN_H

#include <string>
#include <vector>

namespace wine {

struct TerminalScreen {
    // One string per row, trailing blanks removed (UTF-8).
    std::vector<std::string> rows;
    // Per row, one letter per column for the foreground colour of each non-blank cell: 'G' bright
    // green, 'R' bright red, 'N' the default, '?' anything else; ' ' for a blank cell.
    std::vector<std::string> colours;

    // The rows joined with "\n", the trailing empty rows left out.
    std::string text() const;
};

TerminalScreen render(const std::string &stream, int rows, int cols);

// What TerminalScreen::text() gives once `text` has been written to a terminal `cols` wide from
// its top left: long lines wrap, blanks at line ends are invisible.
std::string expected_screen(const std::string &text, int cols);

}  // namespace wine

#endif
