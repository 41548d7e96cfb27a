// The Windows programs under wine. romwrite-virtual.exe plays the end-to-end cases that a port
// could break, on a pseudo-terminal behind wine's console host; the screen is what a terminal
// emulator makes of the stream, because the console host draws by cursor addressing. The shipped
// romwrite.exe runs with hidapi's Windows backend against wine's own HID devices.
//
// All cases share one wine prefix, made once (the slow part) and served by one wineserver.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fixture.h"
#include "firmware_image.h"
#include "terminal_screen.h"

namespace {

using namespace testkit;

constexpr int kRows = 40;
constexpr int kCols = 100;
// Bounds for waits under wine: generous, they only matter when something is wrong.
constexpr int kWineScreen = 30000;
constexpr int kWineExit = 15000;
constexpr int kPrefixMade = 240000;

const std::string kWindowsBuild = WINDOWS_BUILD_DIR;

bool file_exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The wine prefix every case runs in, and the server that keeps later starts quick.
class WinePrefix : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(file_exists(kWindowsBuild + "/romwrite-virtual.exe"))
            << kWindowsBuild << "/romwrite-virtual.exe is missing: run scripts/build-windows";
        dir_ = std::make_unique<TempDir>();
        path_ = dir_->file("prefix");
        setenv("WINEPREFIX", path_.c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        // Made by a first run of the program; no dialogs for components nobody here needs.
        Launch launch;
        launch.host = Host::wine;
        launch.wine = WINE_BIN;
        launch.wine_prefix = path_;
        launch.program = kWindowsBuild + "/romwrite-virtual.exe";
        launch.args = {"make", "prefix"};
        launch.terminal = false;
        launch.env = {{"WINEDLLOVERRIDES", "mscoree,mshtml="}};
        PtySession first(session_options(launch));
        ASSERT_TRUE(first.start()) << first.failure();
        ASSERT_TRUE(first.expect(kUsage, kPrefixMade)) << first.failure();
        ASSERT_TRUE(first.wait_exit(kPrefixMade)) << first.failure();
        // The server that made the prefix goes; the next one is kept running until TearDown
        // rather than for three seconds after each program.
        ASSERT_EQ(std::system(WINESERVER_BIN " -w"), 0);
        ASSERT_EQ(std::system(WINESERVER_BIN " -p"), 0);
    }
    void TearDown() override
    {
        if (std::system(WINESERVER_BIN " -k") != 0) {
            // Nothing was running any more.
        }
        dir_.reset();
    }
    static const std::string &path() { return path_; }

private:
    std::unique_ptr<TempDir> dir_;
    static std::string path_;
};

std::string WinePrefix::path_;

// Runs the Windows programs under wine in the fixture's directory.
class Wine : public Romwrite {
protected:
    Wine()
    {
        program_.host = Host::wine;
        program_.program = kWindowsBuild + "/romwrite-virtual.exe";
        program_.wine = WINE_BIN;
        program_.wine_prefix = WinePrefix::path();
        program_.rows = kRows;
        program_.cols = kCols;
    }

    wine::TerminalScreen screen() const { return wine::render(session_->raw(), kRows, kCols); }

    // Waits (bounded) until the screen shows exactly `text`; on a timeout says what it showed.
    void expect_screen(const std::string &text, int timeout_ms = kWineScreen)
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
        FAIL() << "the screen never showed:\n" << text << "\n---- it shows:\n" << shown;
    }
};

// The screen that `text` makes on a terminal kRows by kCols: long lines wrap, blanks at line
// ends are invisible.
std::string screen_of(const std::string &text)
{
    std::vector<std::string> rows;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        do {
            rows.push_back(line.substr(0, kCols));
            line = line.size() > (size_t)kCols ? line.substr(kCols) : "";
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
    out.erase(out.find_last_not_of('\n') + 1);
    return out;
}

// Where colour belongs: a verdict box bright green, or bright red when it is WRONG CRC; the
// status note bright red; every other character normal. One letter per non-blank character.
std::vector<std::string> expected_colours(const std::vector<std::string> &rows)
{
    std::vector<char> letter(rows.size(), 'N');
    for (size_t i = 0; i < rows.size(); i++) {
        if (rows[i].rfind("+--", 0) == 0 && i + 2 < rows.size() && rows[i + 1].rfind("|", 0) == 0) {
            char c = std::string(kWrongCrcBox).find(rows[i + 1]) != std::string::npos ? 'R' : 'G';
            letter[i] = letter[i + 1] = letter[i + 2] = c;
            i += 2;
        } else if (std::string(kStatusNote).rfind(rows[i] + "\n", 0) == 0) {
            for (size_t j = i; j < rows.size() && j < i + 4; j++)
                letter[j] = 'R';
            i += 3;
        }
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < rows.size(); i++) {
        std::string colours;
        for (char c : rows[i])
            colours += c == ' ' ? ' ' : letter[i];
        out.push_back(colours);
    }
    return out;
}

std::string status_screen(const std::string &firmware, const char *box)
{
    return screen_of(default_identity() + versions("1.3", firmware) + kChecking + box +
                     kStatusNote + kDisconnect);
}

// A programming pass that went through with `payload`, on a device whose firmware version read
// `before`. The version afterwards is what the payload holds where the firmware keeps it.
std::string programmed_screen(const Bytes &payload, bool crc_good,
                              const std::string &before = kFlashEmpty)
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

struct WineCase {
    std::string name;
    std::string scenario;
    // With an image, its payload is written to image.bin, which is the argument; else `args`.
    bool image = false;
    Bytes payload;
    std::vector<std::string> args;
    // Shown one after another; the keys are typed once the last one shows.
    std::vector<std::string> screens;
    std::string keys;  // empty: the program ends by itself
    bool cleared_at_end = false;
    CASE_NAMED(WineCase)
};

std::vector<WineCase> wine_cases()
{
    const std::string banner = screen_of(kBanner);
    const std::string empty_device = "device flash=empty\n";
    const Bytes firmware_10000 = vdev::firmware_payload(0x0203, 10000, 7);
    const Bytes firmware_1m = vdev::firmware_payload(0x0A00, 1 << 20, 7);
    const std::string failed_pass = default_identity() + versions("1.3", kFlashEmpty);
    const char *const kNoDevice = "device arrive-opens=1000000\n";  // never comes
    // clang-format off
    return {
        // name, scenario, image?, payload, args, screens, keys, cleared at the end
        {"StatusCrcOkThenKey", kGoodDevice, false, {}, {},
         {status_screen("1.2", kCrcOkBox)}, "x"},
        {"StatusWrongCrcThenCursorKey", "device flash=bad-firmware:0x0102:8192\n", false, {}, {},
         {status_screen("1.2", kWrongCrcBox)}, "\033[A"},
        {"StatusFlashEmpty", empty_device, false, {}, {},
         {status_screen(kFlashEmpty, kWrongCrcBox)}, "x"},
        {"ProgramZeroBytes", empty_device, true, {}, {},
         {programmed_screen({}, false)}, "x"},
        {"ProgramOneByte", empty_device, true, seeded(1, 3), {},
         {programmed_screen(seeded(1, 3), false)}, "x"},
        {"Program10000Bytes", empty_device, true, firmware_10000, {},
         {programmed_screen(firmware_10000, true)}, "x"},
        {"ProgramOneMebibyte", empty_device, true, firmware_1m, {},
         {programmed_screen(firmware_1m, true)}, "x"},
        {"UnlockRefusedThenRetried", empty_device + "fault reply-byte reg=0x80 value=0 at=1\n",
         true, firmware_10000, {},
         {screen_of(failed_pass + std::string(kUnlocking) + kUnlockRefused + kDisconnect),
          programmed_screen(firmware_10000, true)}, "x"},
        // The retried pass finds the first block, with the version in it, already there.
        {"BlockWriteFailsThenRetried", empty_device + "fault block-fail at=2\n",
         true, firmware_10000, {},
         {screen_of(failed_pass + kUnlocked + "." +
                    kProgrammingError + kDisconnect),
          programmed_screen(firmware_10000, true, "2.3")}, "x"},
        {"KeyWhileWaitingForDevice", kNoDevice, false, {}, {}, {banner}, "x", true},
        {"CursorKeyWhileWaitingForDevice", kNoDevice, false, {}, {}, {banner}, "\033[B", true},
        // The interrupt key is no key press: the program ends at once, and the screen is left as
        // it was rather than cleared. (wine reports status 0 for it.)
        {"InterruptKeyWhileWaitingForDevice", kNoDevice, false, {}, {}, {banner}, "\x03"},
        {"Usage", kGoodDevice, false, {}, {"one", "two"}, {screen_of(kUsage)}, ""},
        {"MissingImageFile", kGoodDevice, false, {}, {"missing.bin"},
         {screen_of(could_not_open("missing.bin"))}, ""},
    };
    // clang-format on
}

class WineCases : public Wine, public ::testing::WithParamInterface<WineCase> {};

TEST_P(WineCases, ScreenKeysAndDevice)
{
    const WineCase &c = GetParam();
    const Bytes &payload = c.payload;
    std::vector<std::string> args = c.args;
    if (c.image) {
        write_image("image.bin", payload);
        args = {"image.bin"};
    }
    start(c.scenario, args);
    for (const std::string &expected : c.screens)
        ASSERT_NO_FATAL_FAILURE(expect_screen(expected));

    wine::TerminalScreen last = screen();
    EXPECT_EQ(last.colours, expected_colours(last.rows));

    if (!c.keys.empty()) {
        ASSERT_TRUE(session_->send(c.keys));
    }
    expect_clean_exit(kWineExit);
    EXPECT_EQ(screen().text(), c.cleared_at_end ? "" : c.screens.back());

    if (!c.image)
        return;
    // The last pass sent every chunk once, in order, and the device holds the payload.
    std::vector<Block> sent = blocks();
    size_t chunks = (payload.size() + 4031) / 4032;
    ASSERT_GE(sent.size(), chunks);
    sent.erase(sent.begin(), sent.end() - (long)chunks);
    for (size_t i = 0; i < chunks; i++) {
        EXPECT_EQ(sent[i].address, i * 63) << "block " << i;
        size_t length = std::min<size_t>(4032, payload.size() - i * 4032);
        EXPECT_EQ(sent[i].data, (length + 63) / 64 * 64) << "block " << i;
        EXPECT_EQ(sent[i].outcome, "stored");
    }
    EXPECT_EQ(flash(), padded(payload, 0, payload.size()));
    EXPECT_TRUE(log_matching("violation=").empty());
}

INSTANTIATE_TEST_SUITE_P(Wine, WineCases, ::testing::ValuesIn(wine_cases()),
                         [](const auto &info) { return info.param.name; });

// Without a console the program writes plain text: no colour, no clearing, no cursor movement.
TEST_F(Wine, OutputToAPipeHasNoEscapeSequence)
{
    start("device flash=firmware:0x0102:8192 unplug-probes=2\n", {}, false);
    EXPECT_SCREEN(*session_, kCrcOkBox, kWineScreen);
    EXPECT_SCREEN(*session_, kStatusNote, kQuick);
    EXPECT_SCREEN(*session_, kBanner, kWineScreen);  // the next pass began
    EXPECT_EQ(session_->raw().find('\033'), std::string::npos) << session_->raw();
    EXPECT_NE(session_->raw().find(crlf(kCrcOkBox)), std::string::npos);
}

// The shipped program, byte for byte, with hidapi's Windows backend. wine's cfgmgr32 cannot
// serve that backend, so a test-only one is put beside the program.
TEST_F(Wine, ShippedProgramWaitsForADeviceThroughHidapi)
{
    for (const char *file : {"romwrite.exe", "wine-testing/cfgmgr32.dll"}) {
        std::ifstream in(kWindowsBuild + "/" + file, std::ios::binary);
        ASSERT_TRUE(in) << kWindowsBuild << "/" << file << ": run scripts/build-windows";
        std::string name = std::string(file).substr(std::string(file).rfind('/') + 1);
        std::ofstream(dir_.file(name), std::ios::binary) << in.rdbuf();
    }
    program_.program = dir_.file("romwrite.exe");
    Launch launch;
    launch.env = {{"WINEDLLOVERRIDES", "cfgmgr32=n,b"},
                  {"ROMWRITE_CFGMGR32_LOG", windows_path(dir_.file("lists.log"))}};
    start(kNoDevice, launch);
    ASSERT_NO_FATAL_FAILURE(expect_screen(screen_of(kBanner)));
    // hidapi started and looks through the HID devices round after round.
    auto lists = [&] {
        std::ifstream in(dir_.file("lists.log"));
        std::string line;
        int count = 0;
        while (std::getline(in, line))
            count += line.rfind("list interfaces=", 0) == 0;
        return count;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWineScreen);
    while (lists() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(lists(), 3);
    EXPECT_EQ(screen().text(), screen_of(kBanner));

    ASSERT_TRUE(session_->send("q"));
    expect_clean_exit(kWineExit);
    EXPECT_EQ(screen().text(), "");
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new WinePrefix);
    return RUN_ALL_TESTS();
}
