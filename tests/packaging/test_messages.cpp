// The table of messages (packaging/messages.txt) against the program's sources: every text the
// program can print has its row there, or is listed there as asking nothing; and every line the
// table shows is one the program prints. The texts are taken from the string literals of src/,
// so a text added to the program anywhere, in any way, is found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "romwrite_version.h"

namespace {

namespace fs = std::filesystem;

const std::string kSourceDir = ROMWRITE_SOURCE_DIR;

std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A line as the operator reads it: runs of blanks as one, and neither blanks nor a box's bars
// at its ends, so that "|             WRONG CRC           |" is "WRONG CRC".
std::string normal(const std::string &line)
{
    std::string out;
    for (char c : line) {
        bool blank = c == ' ' || c == '\t' || c == '\r';
        if (blank && (out.empty() || out.back() == ' '))
            continue;
        out += blank ? ' ' : c;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '|'))
        out.pop_back();
    size_t start = out.find_first_not_of(" |");
    return start == std::string::npos ? std::string() : out.substr(start);
}

// Words meant for a person: a letter, and a blank between words or a sentence's last mark.
// File modes, device paths, escape sequences, format strings and the names of system objects
// ("romwrite-claim:", a prefix) alone are not.
bool is_text(const std::string &line)
{
    bool letter =
        std::any_of(line.begin(), line.end(), [](unsigned char c) { return std::isalpha(c) != 0; });
    return letter && !line.empty() &&
           (line.find(' ') != std::string::npos ||
            std::string(".!?").find(line.back()) != std::string::npos);
}

struct Table {
    std::vector<std::vector<std::string>> rows;  // each row's screen lines
    std::vector<std::string> known;              // lines that ask nothing, and hidapi's words
};

// Reads the table: the screen lines of each row (a line of blanks going on with the one above)
// and the plain and hidapi lines, all made normal.
Table read_table(const std::string &text)
{
    Table table;
    std::istringstream in(text);
    std::string line;
    bool in_row = false;
    std::string *last = nullptr;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#')
            continue;
        if (line.empty()) {
            in_row = false;
            last = nullptr;
            continue;
        }
        auto field = [&](const char *name) {
            std::string prefix = std::string(name) + ":";
            return line.compare(0, prefix.size(), prefix) == 0;
        };
        std::string value = line.substr(line.find(':') + 1);
        if (field("screen")) {
            if (!in_row)
                table.rows.emplace_back();
            in_row = true;
            table.rows.back().push_back(value);
            last = &table.rows.back().back();
        } else if (field("plain") || field("hidapi")) {
            table.known.push_back(value);
            last = nullptr;
        } else if (line[0] == ' ' && last) {
            *last += " " + line;
        } else {
            in_row = in_row || field("means") || field("do") || field("on");
            last = nullptr;
        }
    }
    for (auto &row : table.rows)
        for (auto &screen : row)
            screen = normal(screen);
    for (auto &known : table.known)
        known = normal(known);
    return table;
}

// C's escapes in a string literal, as the program prints them.
std::string unescape(const std::string &body)
{
    std::string out;
    for (size_t i = 0; i < body.size(); i++) {
        if (body[i] != '\\' || i + 1 == body.size()) {
            out += body[i];
            continue;
        }
        char c = body[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'x': {
            size_t end = i + 1;
            while (end < body.size() && std::isxdigit(static_cast<unsigned char>(body[end])))
                end++;
            out += static_cast<char>(std::stoi(body.substr(i + 1, end - i - 1), nullptr, 16));
            i = end - 1;
            break;
        }
        default:
            if (c >= '0' && c <= '7') {
                size_t end = i;
                while (end < body.size() && end < i + 3 && body[end] >= '0' && body[end] <= '7')
                    end++;
                out += static_cast<char>(std::stoi(body.substr(i, end - i), nullptr, 8));
                i = end - 1;
            } else {
                out += c;  // \\ \" \' \?
            }
        }
    }
    return out;
}

// The string literals of a C or C++ source, adjacent ones joined as the compiler joins them;
// comments and character literals are passed over.
std::vector<std::string> string_literals(const std::string &src)
{
    std::vector<std::string> literals;
    bool joining = false;  // only blanks and comments since the last literal
    size_t i = 0;
    while (i < src.size()) {
        char c = src[i];
        if (src.compare(i, 2, "//") == 0) {
            i = src.find('\n', i);
            if (i == std::string::npos)
                break;
        } else if (src.compare(i, 2, "/*") == 0) {
            size_t end = src.find("*/", i + 2);
            i = end == std::string::npos ? src.size() : end + 2;
        } else if (c == '"' || c == '\'') {
            size_t end = i + 1;
            while (end < src.size() && src[end] != c)
                end += src[end] == '\\' ? 2 : 1;
            if (c == '"') {
                std::string text = unescape(src.substr(i + 1, end - i - 1));
                if (joining)
                    literals.back() += text;
                else
                    literals.push_back(text);
                joining = true;
            } else {
                joining = false;
            }
            i = end + 1;
        } else {
            // A wide or UTF-8 literal's prefix, and the blanks between adjacent literals, do not
            // end a run of literals; anything else does.
            bool prefix = (c == 'L' || c == 'u' || c == 'U' || c == '8') && i + 1 < src.size() &&
                          (src[i + 1] == '"' || src[i + 1] == '8');
            if (!prefix && !std::isspace(static_cast<unsigned char>(c)))
                joining = false;
            i++;
        }
    }
    return literals;
}

// Every line of text in the program's sources, made normal, each once.
std::vector<std::string> program_texts(const std::vector<std::string> &sources)
{
    std::vector<std::string> texts;
    for (const std::string &source : sources)
        for (const std::string &literal : string_literals(source)) {
            std::istringstream lines(literal);
            std::string line;
            while (std::getline(lines, line)) {
                line = normal(line);
                if (is_text(line) && std::find(texts.begin(), texts.end(), line) == texts.end())
                    texts.push_back(line);
            }
        }
    return texts;
}

// A program text as a pattern over what the screen shows: what a conversion fills in (a file
// name, a number, hidapi's reason) may be anything.
std::regex screen_pattern(const std::string &text)
{
    static const std::regex conversion("%[-+ #0]*[0-9*]*(\\.[0-9*]+)?(hh|h|ll|l|L|z|j|t)?"
                                       "[diouxXcsp]");
    std::string pattern;
    size_t at = 0;
    auto quote = [&](const std::string &plain) {
        for (char c : plain) {
            if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
                pattern += '\\';
            pattern += c;
        }
    };
    for (std::sregex_iterator it(text.begin(), text.end(), conversion), end; it != end; ++it) {
        quote(text.substr(at, it->position() - at));
        pattern += ".*";
        at = it->position() + it->length();
    }
    quote(text.substr(at));
    return std::regex(pattern);
}

struct Findings {
    std::vector<std::string> without_row;  // program texts that no row nor known line shows
    std::vector<std::string> not_printed;  // table lines that no program text makes
};

Findings hold_against(const std::vector<std::string> &sources, const Table &table)
{
    std::vector<std::string> shown = table.known;
    for (const auto &row : table.rows)
        shown.insert(shown.end(), row.begin(), row.end());
    std::vector<std::string> texts = program_texts(sources);
    std::vector<std::regex> patterns;
    for (const std::string &text : texts)
        patterns.push_back(screen_pattern(text));

    Findings findings;
    for (size_t i = 0; i < texts.size(); i++)
        if (std::none_of(shown.begin(), shown.end(), [&](const std::string &line) {
                return std::regex_search(line, patterns[i]);
            }))
            findings.without_row.push_back(texts[i]);
    for (const std::string &line : shown)
        if (is_text(line) &&
            std::none_of(patterns.begin(), patterns.end(), [&](const std::regex &pattern) {
                return std::regex_search(line, pattern);
            }))
            findings.not_printed.push_back(line);
    return findings;
}

std::vector<std::string> program_sources()
{
    std::vector<std::string> sources;
    for (const auto &entry : fs::recursive_directory_iterator(kSourceDir + "/src")) {
        std::string extension = entry.path().extension().string();
        if (entry.is_regular_file() &&
            (extension == ".cpp" || extension == ".h" || extension == ".c"))
            sources.push_back(read_file(entry.path()));
    }
    return sources;
}

std::string listed(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &line : lines)
        out += "  \"" + line + "\"\n";
    return out;
}

const std::string kTable = read_file(kSourceDir + "/packaging/messages.txt");

TEST(Messages, EveryTextOfTheProgramHasItsRowAndEveryRowIsPrinted)
{
    ASSERT_FALSE(kTable.empty());
    std::vector<std::string> sources = program_sources();
    ASSERT_FALSE(sources.empty());
    Findings findings = hold_against(sources, read_table(kTable));
    EXPECT_TRUE(findings.without_row.empty())
        << "texts of the program with no row in packaging/messages.txt (add one, or a plain: "
           "line if it asks nothing of the operator), then run scripts/messages:\n"
        << listed(findings.without_row);
    EXPECT_TRUE(findings.not_printed.empty())
        << "lines of packaging/messages.txt that the program does not print:\n"
        << listed(findings.not_printed);
}

// The faults the check is there for, each made in a copy of the sources or of the table, and what
// it must then report.
TEST(Messages, TheCheckFindsATextWithoutARowAndARowNotPrinted)
{
    struct Case {
        const char *fault;
        std::string added_source;
        std::string table_from, table_to;  // an edit of the table
        std::vector<std::string> without_row, not_printed;
    };
    const std::vector<Case> cases = {
        {"a new message",
         "console_printf(\"The image changed while it was read.\\n\");",
         "",
         "",
         {"The image changed while it was read."},
         {}},
        {"a new message in two literals, with a number",
         "console_printf(\"Image changed \"\n  /* while */ \"%d times.\\n\", n);",
         "",
         "",
         {"Image changed %d times."},
         {}},
        {"a new message in a wide literal",
         "static const wchar_t T[] = L\"device gone\";",
         "",
         "",
         {"device gone"},
         {}},
        {"a row taken away",
         "",
         "screen: Unable to unlock FLASH\n",
         "screen: \n",
         {"Unable to unlock FLASH"},
         {}},
        {"a row that says another text",
         "",
         "screen: Unable to unlock FLASH\n",
         "screen: Unable to unlock the FLASH\n",
         {"Unable to unlock FLASH"},
         {"Unable to unlock the FLASH"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        std::vector<std::string> sources = program_sources();
        if (!c.added_source.empty())
            sources.push_back("void f(int n)\n{\n    " + c.added_source + "\n}\n");
        std::string table = kTable;
        if (!c.table_from.empty()) {
            size_t at = table.find(c.table_from);
            ASSERT_NE(at, std::string::npos);
            table.replace(at, c.table_from.size(), c.table_to);
        }
        Findings findings = hold_against(sources, read_table(table));
        EXPECT_EQ(findings.without_row, c.without_row);
        EXPECT_EQ(findings.not_printed, c.not_printed);
    }
    // Comments and what is no text are passed over.
    Findings quiet = hold_against(
        {"// console_printf(\"An old message.\\n\");\nFILE *f = fopen(p, \"rb\"); char c = '\"';"},
        Table{});
    EXPECT_TRUE(quiet.without_row.empty()) << listed(quiet.without_row);
}

// The version is written once, in project(VERSION) of CMakeLists.txt, and the program prints the
// build's. What is written beside the program in words must say the same: the table's lines, the
// changelog's latest entry and the man page's header.
TEST(Messages, TheTextsBesideTheProgramShowTheBuildsVersion)
{
    const std::string version = ROMWRITE_VERSION;
    struct Place {
        const char *file;
        std::string text;
        bool first;  // the text opens the file
    };
    const std::vector<Place> places = {
        {"packaging/messages.txt", "\nplain: romwrite " + version + "\n", false},
        {"packaging/messages.txt",
         "\nplain: Velorin Flash Programming Utility Version " + version + "\n", false},
        {"packaging/changelog", "romwrite (" + version + ") ", true},
        {"packaging/romwrite.1", ".TH ROMWRITE 1 ", true},
        {"packaging/romwrite.1", " \"romwrite " + version + "\" ", false},
    };
    for (const Place &place : places) {
        std::string text = read_file(kSourceDir + "/" + place.file);
        size_t at = text.find(place.text);
        std::string shown = place.text.substr(place.text.front() == '\n' ? 1 : 0);
        shown = shown.substr(0, shown.find('\n'));
        EXPECT_TRUE(place.first ? at == 0 : at != std::string::npos)
            << place.file << " does not " << (place.first ? "open with" : "hold the line") << " \""
            << shown << "\", with the version " << version << " of CMakeLists.txt";
    }
}

}  // namespace
