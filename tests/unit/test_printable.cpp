// What of a device's strings reaches the screen: control characters, characters that reorder the
// text or show nothing, and values that are no character at all become '?', everything the locale
// can show stays as it is. The table of the hidden characters is Unicode's own.
#include <gtest/gtest.h>

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "case_table.h"
#include "console.h"
#include "hidden_characters.h"

namespace {

struct PrintableCase {
    const char *name;
    CASE_NAMED(PrintableCase)
    std::wstring device;  // as the device gives it
    std::wstring shown;
};

class Printable : public ::testing::TestWithParam<PrintableCase> {
protected:
    void SetUp() override
    {
        // The program takes the operator's character set; a UTF-8 one shows every character.
        ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    }
    void TearDown() override { setlocale(LC_CTYPE, "C"); }
};

TEST_P(Printable, ReplacesWhatCouldMisleadTheOperator)
{
    const PrintableCase &c = GetParam();
    std::wstring text = c.device;
    console_make_printable(text.data());
    EXPECT_EQ(text, c.shown);
}

const wchar_t kBeyondUnicode[] = {L'A', static_cast<wchar_t>(0x110000), L'B', 0};
const wchar_t kNegative[] = {L'A', static_cast<wchar_t>(-1), L'B', 0};
const wchar_t kHighHalfAlone[] = {L'A', static_cast<wchar_t>(0xD83D), L'B', 0};
const wchar_t kLowHalfAlone[] = {L'A', static_cast<wchar_t>(0xDE00), 0};

const PrintableCase kCases[] = {
    {"PlainSerial", L"A00017 Rev-2", L"A00017 Rev-2"},
    {"Controls", L"a\x01\x1b[2Jb\x7f\x85\x9f", L"a??[2Jb???"},
    {"Latin", L"Gr\u00e9s \u00a0\u00ff", L"Gr\u00e9s \u00a0\u00ff"},
    // A right-to-left override shows what follows it backwards: "SN4321" would read "SN1234".
    // Every mark, embedding, override and isolate goes; the characters around them stay.
    {"RightToLeftOverride", L"SN\u202e4321", L"SN?4321"},
    {"EveryDirectionalFormat",
     L"\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069", L"???????????"},
    // U+200D, U+2065 and U+206A show nothing; the others are ordinary characters.
    {"NeighboursOfTheDirectionalFormats", L"\u200d\u2010\u2029\u202f\u2065\u206a",
     L"?\u2010\u2029\u202f??"},
    // The Arabic letter mark reorders like U+200F.
    {"ArabicLetterMark", L"SN\u061c4321", L"SN?4321"},
    // Invisible: a soft hyphen, a zero-width space, a word joiner, a byte order mark, a variation
    // selector. "A00017" and "A0\u200b0017" must not look the same.
    {"Invisible", L"A\u00ad0\u200b0\u2060017\ufeff\ufe0f", L"A?0?0?017??"},
    {"NeighboursOfTheInvisible", L"\u00ac\u00ae\u061b\u061d\u200a\u2070\ufefe\uff01",
     L"\u00ac\u00ae\u061b\u061d\u200a\u2070\ufefe\uff01"},
    {"BeyondU10FFFF", kBeyondUnicode, L"A?B"},
    {"Negative", kNegative, L"A?B"},
    {"HighSurrogateAlone", kHighHalfAlone, L"A?B"},
    {"LowSurrogateAlone", kLowHalfAlone, L"A?"},
#if WCHAR_MAX > 0xFFFF
    // One wchar_t holds a character beyond U+FFFF.
    {"Supplementary", L"\U0001F600x\U0010FFFF", L"\U0001F600x\U0010FFFF"},
    // Tag characters spell hidden text after a flag; the range's neighbours are shown.
    {"TagCharacters", L"x\U000E0001\U000E0041\U000E007F\U000E0FFFy", L"x????y"},
    {"NeighboursOfTheTags", L"\U000DFFFF\U000E1000", L"\U000DFFFF\U000E1000"},
#else
    // UTF-16: a surrogate pair is one character and stays.
    {"SurrogatePair", L"\U0001F600x", L"\U0001F600x"},
    // A hidden one goes, both its units.
    {"TagCharacters", L"x\U000E0001\U000E0041y", L"x????y"},
#endif
};

INSTANTIATE_TEST_SUITE_P(DeviceStrings, Printable, ::testing::ValuesIn(kCases),
                         testkit::CaseName());

// The table the program carries is what Unicode's files say, as Debian ships them: every
// Bidi_Control and Default_Ignorable_Code_Point character, and nothing else.
std::vector<std::pair<unsigned long, unsigned long>> ranges_in(const std::string &file,
                                                               const std::string &property)
{
    std::vector<std::pair<unsigned long, unsigned long>> found;
    std::ifstream in(std::string(UNICODE_DATA_DIR) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        size_t semi = line.find(';');
        if (line.empty() || line[0] == '#' || semi == std::string::npos)
            continue;
        std::string prop = line.substr(semi + 1, line.find('#') - semi - 1);
        prop.erase(std::remove(prop.begin(), prop.end(), ' '), prop.end());
        if (prop != property)
            continue;
        size_t dots = line.find("..");
        unsigned long first = std::stoul(line.substr(0, semi), nullptr, 16);
        unsigned long last =
            dots < semi ? std::stoul(line.substr(dots + 2, semi - dots - 2), nullptr, 16) : first;
        found.emplace_back(first, last);
    }
    return found;
}

TEST(HiddenCharacters, TableIsUnicodesOwn)
{
    auto bidi = ranges_in("PropList.txt", "Bidi_Control");
    auto ignorable = ranges_in("DerivedCoreProperties.txt", "Default_Ignorable_Code_Point");
    ASSERT_FALSE(bidi.empty() || ignorable.empty())
        << "no Unicode data in " << UNICODE_DATA_DIR << ": scripts/setup installs unicode-data";
    std::set<unsigned long> want;
    for (const auto &r : bidi)
        for (unsigned long c = r.first; c <= r.second; c++)
            want.insert(c);
    for (const auto &r : ignorable)
        for (unsigned long c = r.first; c <= r.second; c++)
            want.insert(c);
    std::set<unsigned long> table;
    for (const auto &r : HIDDEN_CHARACTERS)
        for (unsigned long c = r[0]; c <= r[1]; c++)
            table.insert(c);
    EXPECT_TRUE(table == want) << "run scripts/unicode-table";
    EXPECT_TRUE(std::is_sorted(std::begin(HIDDEN_CHARACTERS), std::end(HIDDEN_CHARACTERS),
                               [](const auto &a, const auto &b) { return a[1] < b[0]; }))
        << "the program looks characters up by halves";
}

}  // namespace
