// A stream of terminal output played through libvterm and read back as text and colours
// (terminal_screen.h).
#include "terminal_screen.h"

#include <vterm.h>

#include <memory>

namespace wine {

namespace {

// Encodes one code point as UTF-8 in one to four bytes; for example, U+00E9 gives 0xC3 then 0xA9
// (0xE9 >> 6 = 3, and 0xE9 & 0x3F = 0x29).
void append_utf8(std::string &out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Index 10 and index 9 are the bright green and bright red of the 16-colour palette; an RGB colour
// or any other index gives '?'.
char colour_letter(const VTermColor &fg)
{
    if (VTERM_COLOR_IS_DEFAULT_FG(&fg))
        return 'N';
    if (VTERM_COLOR_IS_INDEXED(&fg)) {
        if (fg.indexed.idx == 10)
            return 'G';
        if (fg.indexed.idx == 9)
            return 'R';
    }
    return '?';
}

void trim_right(std::string &s)
{
    // On an all-blank string find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole
    // string is erased.
    s.erase(s.find_last_not_of(' ') + 1);
}

}  // namespace

std::string TerminalScreen::text() const
{
    size_t used = rows.size();
    // Only trailing empty rows are dropped; empty rows between filled ones stay, so the line
    // spacing is kept.
    while (used > 0 && rows[used - 1].empty())
        used--;
    std::string out;
    for (size_t i = 0; i < used; i++)
        out += rows[i] + (i + 1 < used ? "\n" : "");
    return out;
}

TerminalScreen render(const std::string &stream, int rows, int cols)
{
    std::unique_ptr<VTerm, void (*)(VTerm *)> vt(vterm_new(rows, cols), vterm_free);
    // The screen is taken and reset before the stream is written, so every cell read back comes
    // from this stream alone.
    vterm_set_utf8(vt.get(), 1);
    VTermScreen *screen = vterm_obtain_screen(vt.get());
    vterm_screen_reset(screen, 1);
    vterm_input_write(vt.get(), stream.data(), stream.size());

    TerminalScreen out;
    for (int row = 0; row < rows; row++) {
        std::string text, colours;
        for (int col = 0; col < cols; col++) {
            VTermScreenCell cell;
            vterm_screen_get_cell(screen, VTermPos{row, col}, &cell);
            if (cell.width == 0)
                continue;  // the right half of a wide character
            uint32_t c = cell.chars[0];
            // Blanks get a space in both strings so that trim_right removes them together at the
            // row's end.
            if (c == 0 || c == ' ') {
                text += ' ';
                colours += ' ';
                continue;
            }
            // Combining characters share their base character's cell, so every code point in the
            // cell is appended, while the cell still gets one colour letter.
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; i++)
                append_utf8(text, cell.chars[i]);
            colours += colour_letter(cell.fg);
        }
        trim_right(text);
        trim_right(colours);
        out.rows.push_back(text);
        out.colours.push_back(colours);
    }
    return out;
}

std::string expected_screen(const std::string &text, int cols)
{
    std::vector<std::string> rows;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        // The do-while gives an empty line one empty row, and a line wider than cols several rows;
        // with cols 4, "abcdef" becomes "abcd" then "ef".
        do {
            rows.push_back(line.substr(0, cols));
            line = line.size() > (size_t)cols ? line.substr(cols) : "";
        } while (!line.empty());
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::string out;
    for (auto &row : rows) {
        row.erase(row.find_last_not_of(' ') + 1);
        out += row + "\n";
    }
    // Trailing empty rows vanish here, as in TerminalScreen::text().
    out.erase(out.find_last_not_of('\n') + 1);
    return out;
}

}  // namespace wine
