// The screens, the fixture and the build files the wine test programs share (wine_testing.h).
#include "wine_testing.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

namespace wine {

using namespace testkit;

// Uses stat, so it succeeds for any entry that exists, folders included; install_cfgmgr32_stand_in
// relies on that to check the prefix's system folder.
bool file_exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string last_line(const std::string &text)
{
    // Trailing line ends are cut first. For "a\nb\n\n" this gives "a\nb" and then "b". For text of
    // only line ends, npos + 1 wraps to 0 and the result is empty. A single line has no '\n', so
    // rfind gives npos, npos + 1 is 0, and the whole line is kept.
    std::string line = text.substr(0, text.find_last_not_of('\n') + 1);
    return line.substr(line.rfind('\n') + 1);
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
    // The version is read back from the flash, which holds the payload padded with zeros.
    Bytes flash = padded(payload, 0, payload.size());
    return screen_of(default_identity() + versions("1.3", before) + kUnlocked +
                     dots(payload.size()) + kProgrammed + kChecking +
                     (crc_good ? kCrcOkBox : kWrongCrcBox) +
                     new_version_box(version_text(payload_version(flash))) + kDisconnect);
}

TerminalScreen Fixture::screen() const
{
    return render(session_->raw(), kRows, kCols);
}

void Fixture::expect_screen(const std::string &text, int timeout_ms)
{
    // The screen is read before the deadline is checked, so even a timeout of 0 gets one
    // comparison. After that it polls every 20 ms.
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
    // FAIL is fatal and returns from this method, so the caller's next step does not run after a
    // timeout.
    FAIL() << "the screen never showed:\n"
           << text << "\n---- it shows:\n"
           << shown << "\n---- device log:\n"
           << testing::PrintToString(log());
}

void install_cfgmgr32_stand_in(const std::string &prefix)
{
    const std::string stand_in = kWindowsBuild + "/wine-testing/cfgmgr32.dll";
    const std::string system = prefix + "/drive_c/windows/system32";
    ASSERT_TRUE(file_exists(stand_in)) << stand_in << " is missing: run scripts/build-windows";
    ASSERT_TRUE(file_exists(system)) << system << ": the prefix is not made";
    std::filesystem::copy_file(stand_in, system + "/cfgmgr32.dll",
                               std::filesystem::copy_options::overwrite_existing);
}

std::string Fixture::copy_shipped_program(const std::string &folder)
{
    const std::string shipped = kWindowsBuild + "/romwrite.exe";
    std::string target = dir_.file(folder.empty() ? "romwrite.exe" : folder + "/romwrite.exe");
    // The folder is made before the build is checked. On a missing build the failure is only
    // recorded (ADD_FAILURE), and the caller still gets a path inside an existing folder.
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    if (!file_exists(shipped)) {
        ADD_FAILURE() << shipped << ": run scripts/build-windows";
        return target;
    }
    std::filesystem::copy_file(shipped, target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

int Fixture::hid_lists() const
{
    std::ifstream in(dir_.file("lists.log"));
    std::string line;
    int count = 0;
    // rfind(prefix, 0) == 0 is a starts-with test, and the bool adds 1 or 0. If lists.log is
    // missing, the stream fails at once and the count is 0.
    while (std::getline(in, line))
        count += line.rfind("list interfaces=", 0) == 0;
    return count;
}

}  // namespace wine
