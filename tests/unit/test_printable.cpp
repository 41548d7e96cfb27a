// What of a device's strings reaches the screen: control characters, text-reordering formatting
// characters and values that are no character at all become '?', everything the locale can show
// stays as it is.
#include <gtest/gtest.h>

#include <locale.h>
#include <wchar.h>

#include <string>

#include "console.h"

namespace {

struct PrintableCase {
    const char *name;
    std::wstring device;  // as the device gives it
    std::wstring shown;
};

void PrintTo(const PrintableCase &c, std::ostream *os)
{
    *os << c.name;
}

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
    {"NeighboursOfTheDirectionalFormats", L"\u200d\u2010\u2029\u202f\u2065\u206a",
     L"\u200d\u2010\u2029\u202f\u2065\u206a"},
    {"BeyondU10FFFF", kBeyondUnicode, L"A?B"},
    {"Negative", kNegative, L"A?B"},
    {"HighSurrogateAlone", kHighHalfAlone, L"A?B"},
    {"LowSurrogateAlone", kLowHalfAlone, L"A?"},
#if WCHAR_MAX > 0xFFFF
    // One wchar_t holds a character beyond U+FFFF.
    {"Supplementary", L"\U0001F600x\U0010FFFF", L"\U0001F600x\U0010FFFF"},
#else
    // UTF-16: a surrogate pair is one character and stays.
    {"SurrogatePair", L"\U0001F600x", L"\U0001F600x"},
#endif
};

INSTANTIATE_TEST_SUITE_P(DeviceStrings, Printable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PrintableCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
