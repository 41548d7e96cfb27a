// Replays every file of a fuzz target's corpus through the target's entry, so that each input
// the fuzzer ever found stays a regression case in every test run, whatever the compiler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<std::string> corpus()
{
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(CORPUS_DIR, ec))
        if (entry.is_regular_file())
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(Corpus, IsThere)
{
    EXPECT_FALSE(corpus().empty()) << "no corpus in " << CORPUS_DIR;
}

// One test per input: the target aborts on a broken check, and the test's name, printed as it
// starts, is then the last line before the abort.
class Input : public ::testing::TestWithParam<std::string> {};

TEST_P(Input, RunsToTheEndWithTheTargetsChecksHeld)
{
    std::ifstream in(GetParam(), std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << GetParam();
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Corpus, Input, ::testing::ValuesIn(corpus()), [](const auto &info) {
    std::string name = std::filesystem::path(info.param).filename().string();
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
});

}  // namespace
