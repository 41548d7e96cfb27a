// The screens, the fixture and the build files the wine test programs share (wine_testing.h).
#include "wine_testing.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

namespace wine {

using namespace testkit;

bool file_exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string screen_of(const std::string &text)
{
    return expected_screen(text, kCols);
}

std::string status_screen(const std::string &firmware, const char *box, const std::string &who)
{
    return screen_of(who + versions("1.3", firmware) + kChecking + box + kStatusNote + kDisconnect);
}

std::string programmed_screen(const Bytes &payload, bool crc_good, const std::string &before)
{
    std::string dots(payload.size() / 4032 + 1, '.');
    Bytes flash = padded(payload, 0, payload.size());
    uint16_t after = flash.empty() ? 0xFFFF : (uint16_t)(flash[8] | flash[9] << 8);
    return screen_of(
        default_identity() + versions("1.3", before) + kUnlocked + dots + kProgrammed + kChecking +
        (crc_good ? kCrcOkBox : kWrongCrcBox) +
        new_version_box(std::to_string(after >> 8) + "." + std::to_string(after & 0xFF)) +
        kDisconnect);
}

TerminalScreen Fixture::screen() const
{
    return render(session_->raw(), kRows, kCols);
}

void Fixture::expect_screen(const std::string &text, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string shown;
    for (;;) {
        shown = screen().text();
        if (shown == text)
            return;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the screen never showed:\n"
           << text << "\n---- it shows:\n"
           << shown << "\n---- device log:\n"
           << testing::PrintToString(log());
}

void Fixture::copy_shipped_program()
{
    for (const char *file : {"romwrite.exe", "wine-testing/cfgmgr32.dll"}) {
        std::ifstream in(kWindowsBuild + "/" + file, std::ios::binary);
        ASSERT_TRUE(in) << kWindowsBuild << "/" << file << ": run scripts/build-windows";
        std::string name = std::string(file).substr(std::string(file).rfind('/') + 1);
        std::ofstream(dir_.file(name), std::ios::binary) << in.rdbuf();
    }
}

int Fixture::hid_lists() const
{
    std::ifstream in(dir_.file("lists.log"));
    std::string line;
    int count = 0;
    while (std::getline(in, line))
        count += line.rfind("list interfaces=", 0) == 0;
    return count;
}

}  // namespace wine
