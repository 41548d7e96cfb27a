// The Windows programs under wine. romwrite-virtual.exe plays the end-to-end cases that a port
// could break, on a pseudo-terminal behind wine's console host; the screen is what a terminal
// emulator makes of the stream, because the console host draws by cursor addressing. The shipped
// romwrite.exe runs with hidapi's Windows backend against wine's own HID devices.
//
// All cases share one wine prefix, made once (the slow part) and served by one wineserver.
#include <chrono>
#include <cstdlib>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "device_ids.h"
#include "firmware_image.h"
#include "romwrite_version.h"
#include "wine_prefix.h"
#include "wine_testing.h"

namespace {

using namespace testkit;
using namespace wine;

// Bounds for waits under wine: generous, they only matter when something is wrong.
constexpr int kWineScreen = 30000;
constexpr int kWineExit = 15000;

// The wine prefix every case runs in, and the server that keeps later starts quick.
class WinePrefix : public wine::PrefixEnvironment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(file_exists(kWindowsBuild + "/romwrite-virtual.exe"))
            << kWindowsBuild << "/romwrite-virtual.exe is missing: run scripts/build-windows";
        make_folder();
        setenv("WINEPREFIX", path().c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        // Made by a first run of the program; no dialogs for components nobody here needs.
        Launch launch;
        launch.host = Host::wine;
        launch.wine = WINE_BIN;
        launch.wine_prefix = path();
        launch.program = kWindowsBuild + "/romwrite-virtual.exe";
        launch.args = {"make", "prefix"};
        launch.terminal = false;
        launch.env = {{"WINEDLLOVERRIDES", "mscoree,mshtml="}};
        PtySession first(session_options(launch));
        ASSERT_TRUE(first.start()) << first.failure();
        ASSERT_TRUE(first.expect(kUsage, kPrefixMade)) << first.failure();
        ASSERT_TRUE(first.wait_exit(kPrefixMade)) << first.failure();
        ASSERT_NO_FATAL_FAILURE(install_cfgmgr32_stand_in(path()));
        keep_one_server();
    }
};

// Runs the Windows programs under wine in the fixture's directory.
class Wine : public wine::Fixture {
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

    void expect_screen(const std::string &text) { Fixture::expect_screen(text, kWineScreen); }
};

// What console_probe waits for on the screen.
const std::string kWaitingLine = last_line(kBanner);
const std::string kDisconnectLine = last_line(kDisconnect);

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
        // What Windows users type first for help; no file can be named so.
        {"SlashQuestionMarkIsHelp", kGoodDevice, false, {}, {"/?"}, {screen_of(kUsage)}, ""},
        {"MissingImageFile", kGoodDevice, false, {}, {"missing.bin"},
         {screen_of(could_not_open("missing.bin"))}, ""},
        // The console is a file name that opens, but no image: it would be read keystroke by
        // keystroke once a device is there. Refused before any device is asked for.
        {"ConsoleAsImage", kGoodDevice, false, {}, {"CON"}, {screen_of(could_not_open("CON"))}, ""},
        {"Version", kGoodDevice, false, {}, {"--version"},
         {screen_of(version(HIDAPI_VERSION))}, ""},
        // Named by its hardware ID, with advice that fits Windows.
        {"RefusedDevice", "device open-denied\n", false, {}, {},
         {screen_of(kBanner + unopenable_on_windows("USB\\VID_047A&PID_F000",
                                                    "The process cannot access the file because "
                                                    "it is being used by another process"))},
         "x", true},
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
    std::string left = screen().text();
    // The handler of the interrupt key gives the console its own mode back, echo included, while
    // the console host is still taking the key: whether the host echoes it as "^C" below the last
    // line is a race that any console program ended this way shares.
    if (c.keys == "\x03" && left == c.screens.back() + "\n^C")
        left = c.screens.back();
    EXPECT_EQ(left, c.cleared_at_end ? "" : c.screens.back());
    if (c.args.size() == 1 && c.screens.back() == screen_of(could_not_open(c.args[0]))) {
        EXPECT_TRUE(log_matching("open ").empty()) << "no device is asked for";
    }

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

INSTANTIATE_TEST_SUITE_P(Wine, WineCases, ::testing::ValuesIn(wine_cases()), testkit::CaseName());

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

// The shipped program, byte for byte, with hidapi's Windows backend, which loads hid.dll and
// cfgmgr32.dll by their bare names (wine's cfgmgr32 cannot serve it: the prefix's system folder
// holds a test-only one). An operator may have left DLLs of those names in Downloads, where the
// zip is unpacked: the program must take the system's, never theirs. The planted ones are a
// marker DLL that logs when it is loaded, beside the program and in its working folder, with
// wine told to prefer DLLs that are not its own.
struct ShippedCase {
    const char *name;
    bool planted;
    CASE_NAMED(ShippedCase)
};

class WineShipped : public Wine, public ::testing::WithParamInterface<ShippedCase> {};

TEST_P(WineShipped, ShippedProgramWaitsForADeviceThroughHidapi)
{
    const ShippedCase &c = GetParam();
    Launch launch;
    launch.env = {{"WINEDLLOVERRIDES", "cfgmgr32=n,b"},
                  {"ROMWRITE_CFGMGR32_LOG", windows_path(dir_.file("lists.log"))}};
    if (c.planted) {
        // The working folder is the case's folder; the program lies in a folder of its own.
        launch.program = copy_shipped_program("program");
        const std::string marker = kWindowsBuild + "/wine-testing/marker.dll";
        ASSERT_TRUE(file_exists(marker)) << marker << ": run scripts/build-windows";
        for (const char *folder : {"program/", ""})
            for (const char *name : {"hid.dll", "cfgmgr32.dll"})
                std::filesystem::copy_file(marker, dir_.file(std::string(folder) + name));
        launch.env["WINEDLLOVERRIDES"] = "hid,cfgmgr32=n,b";
        launch.env["ROMWRITE_MARKER_LOG"] = windows_path(dir_.file("markers.log"));
    } else {
        launch.program = copy_shipped_program();
    }
    start(kNoDevice, launch);
    ASSERT_NO_FATAL_FAILURE(expect_screen(screen_of(kBanner)));
    // hidapi started and looks through the HID devices round after round.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWineScreen);
    while (hid_lists() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // By now hidapi has loaded all it loads.
    std::ifstream markers(dir_.file("markers.log"));
    int loads = 0;
    std::string first;
    for (std::string line; std::getline(markers, line); loads++)
        first = loads == 0 ? line : first;
    EXPECT_EQ(loads, 0) << "a planted DLL was loaded, first " << first;
    ASSERT_GE(hid_lists(), 3);
    EXPECT_EQ(screen().text(), screen_of(kBanner));

    ASSERT_TRUE(session_->send("q"));
    expect_clean_exit(kWineExit);
    EXPECT_EQ(screen().text(), "");
}

INSTANTIATE_TEST_SUITE_P(Wine, WineShipped,
                         ::testing::Values(ShippedCase{"SystemDlls", false},
                                           ShippedCase{"DllsPlantedBesideAndInWorkingFolder",
                                                       true}),
                         testkit::CaseName());

// How a program left the console, as console_probe.exe reports it.
struct ProbeReport {
    std::string raw;
    std::string status, mode_before, mode_after, attributes_before, attributes_after, pending;
    std::vector<std::string> left;  // the events nobody read
    std::string buffer_colours;     // every colour in the whole buffer
    std::vector<std::string> rows;  // the screen's text, down to its last line that is not blank
    std::vector<std::vector<unsigned>> colours;  // one per cell of each of those rows

    std::string text() const
    {
        std::string out;
        for (const std::string &row : rows)
            out += row + "\n";
        out.erase(out.find_last_not_of('\n') + 1);
        return out;
    }
};

ProbeReport parse_report(const std::string &raw)
{
    ProbeReport r;
    r.raw = raw;
    std::istringstream in(raw);
    std::string line;
    auto pair = [](const std::string &value, std::string &before, std::string &after) {
        size_t arrow = value.find("->");
        before = value.substr(0, arrow);
        after = arrow == std::string::npos ? "" : value.substr(arrow + 2);
    };
    while (std::getline(in, line)) {
        if (line.rfind("status=", 0) == 0) {
            r.status = line.substr(7);
        } else if (line.rfind("mode=", 0) == 0) {
            pair(line.substr(5), r.mode_before, r.mode_after);
        } else if (line.rfind("attributes=", 0) == 0) {
            pair(line.substr(11), r.attributes_before, r.attributes_after);
        } else if (line.rfind("pending=", 0) == 0) {
            r.pending = line.substr(8);
        } else if (line.rfind("left ", 0) == 0) {
            r.left.push_back(line.substr(5));
        } else if (line.rfind("buffer-colours=", 0) == 0) {
            r.buffer_colours = line.substr(15);
        } else if (line.rfind("code-page=", 0) == 0) {
        } else {
            size_t bar = line.rfind(" |");
            r.rows.push_back(line.substr(0, bar));
            std::vector<unsigned> cells;
            std::istringstream runs(line.substr(bar + 2));
            std::string run;
            while (runs >> run) {
                unsigned colour = std::stoul(run.substr(0, run.find('*')), nullptr, 16);
                cells.insert(cells.end(), std::stoul(run.substr(run.find('*') + 1)), colour);
            }
            r.colours.push_back(cells);
        }
    }
    return r;
}

// One run of a program under console_probe.exe, in the same console.
struct ProbeRun {
    std::string exe = "romwrite-virtual.exe";
    std::string scenario = kGoodDevice;
    std::vector<std::string> args;
    std::string attributes = "0x1f";  // white on blue, as an operator may have set it
    std::string code_page;            // empty: wine's default
    std::string events;               // in the input buffer before the program starts
    std::vector<std::string> when;    // shown one after the other, then `then` goes in
    std::string then;
};

class WineProbe : public Wine {
protected:
    ProbeReport probe(const ProbeRun &run)
    {
        std::vector<std::string> args = {"--report", "report.txt", "--attributes", run.attributes};
        if (!run.code_page.empty())
            args.insert(args.end(), {"--code-page", run.code_page});
        if (!run.events.empty())
            args.insert(args.end(), {"--events", run.events});
        for (const std::string &text : run.when)
            args.insert(args.end(), {"--when", text});
        if (!run.then.empty())
            args.insert(args.end(), {"--then", run.then});
        args.push_back("--");
        args.push_back(windows_path(kWindowsBuild + "/" + run.exe));
        args.insert(args.end(), run.args.begin(), run.args.end());
        std::remove(dir_.file("report.txt").c_str());
        Launch launch;
        launch.program = kWindowsBuild + "/wine-testing/console_probe.exe";
        launch.args = args;
        start(run.scenario, launch);
        EXPECT_TRUE(session_->wait_exit(kWineExit + kWineScreen)) << session_->failure();
        std::ifstream in(dir_.file("report.txt"), std::ios::binary);
        EXPECT_TRUE(in) << "console_probe wrote no report: " << session_->status_text() << "\n"
                        << session_->plain();
        std::stringstream text;
        text << in.rdbuf();
        return parse_report(text.str());
    }
};

// Every way out leaves the console as it was found: its input mode, its colours, and nothing of
// a key in its input buffer for the next program in the same console (a bench's batch loop).
// On a white-on-blue console the text is white on blue, the boxes bright green or bright red on
// blue, and a cleared screen blue.
struct ConsoleCase {
    std::string name;
    ProbeRun run;
    std::string screen;
    CASE_NAMED(ConsoleCase)
};

// Key events as console_probe takes them: down and up of a virtual key with its character.
std::string key(const std::string &vk, const std::string &ch, const std::string &state = "0")
{
    return "down:" + vk + ":" + ch + ":" + state + ",up:" + vk + ":" + ch + ":" + state;
}

std::vector<ConsoleCase> console_cases()
{
    const char *const kNoDevice = "device arrive-opens=1000000\n";
    const std::string x = key("0x58", "0x78");
    const std::string emoji = "down:0:0xD83D,up:0:0xD83D,down:0:0xDE00,up:0:0xDE00";
    // Ctrl and Shift held, F5 pressed, all released.
    const std::string ctrl_shift_f5 = "down:0x11:0:0x8,down:0x10:0:0x18," +
                                      key("0x74", "0", "0x18") + ",up:0x10:0:0x8,up:0x11:0:0";
    const std::string no_keys = "mouse,focus,menu,size,down:0x10:0:0x10,up:0x10:0:0,up:0x51:0x71";
    ProbeRun waiting;
    waiting.scenario = kNoDevice;
    auto with = [](ProbeRun run, auto change) {
        change(run);
        return run;
    };
    // clang-format off
    return {
        {"KeyWhileWaiting", with(waiting, [&](ProbeRun &r) { r.events = x; }), ""},
        {"SurrogatePairWhileWaiting", with(waiting, [&](ProbeRun &r) { r.events = emoji; }), ""},
        {"KeyWithModifiersWhileWaiting",
         with(waiting, [&](ProbeRun &r) { r.events = ctrl_shift_f5; }), ""},
        // Mouse, focus, menu and buffer-size events, a modifier alone and a release are no key:
        // the key after them is the one that ends the wait.
        {"EventsThatAreNoKeyThenKey",
         with(waiting, [&](ProbeRun &r) { r.events = no_keys + "," + x; }), ""},
        // The screen is left as it was: the interrupt is no key press.
        {"InterruptWhileWaiting",
         with(waiting, [&](ProbeRun &r) { r.when = {kWaitingLine}; r.then = "ctrl-c"; }),
         screen_of(kBanner)},
        {"Usage", with({}, [&](ProbeRun &r) { r.args = {"one", "two"}; }), screen_of(kUsage)},
        {"MissingFile", with({}, [&](ProbeRun &r) { r.args = {"missing.bin"}; }),
         screen_of(could_not_open("missing.bin"))},
        {"HeaderRefused", with({}, [&](ProbeRun &r) { r.args = {"bad.bin"}; }),
         screen_of(default_identity() + kHeaderRefused + kDisconnect)},
        {"SurrogatePairAfterAPass",
         with({}, [&](ProbeRun &r) { r.when = {kDisconnectLine}; r.then = emoji; }),
         status_screen("1.2", kCrcOkBox)},
        {"WrongCrcPassThenKey",
         with({}, [&](ProbeRun &r) {
             r.scenario = "device flash=bad-firmware:0x0102:8192\n";
             r.when = {kDisconnectLine};
             r.then = x;
         }),
         status_screen("1.2", kWrongCrcBox)},
        // The clear before the next pass fills the screen with the console's own colours.
        {"NextPassClearedThenKey",
         with({}, [&](ProbeRun &r) {
             r.scenario = "device flash=firmware:0x0102:8192 unplug-probes=2\n";
             r.when = {kDisconnectLine, kWaitingLine};
             r.then = x;
         }),
         ""},
    };
    // clang-format on
}

class ConsoleLeft : public WineProbe, public ::testing::WithParamInterface<ConsoleCase> {};

TEST_P(ConsoleLeft, AsItWasFound)
{
    const ConsoleCase &c = GetParam();
    Bytes bad_header(196, 0);
    bad_header[0] = 2;
    write_file("bad.bin", bad_header);
    ProbeReport r = probe(c.run);
    ASSERT_FALSE(r.raw.empty());
    EXPECT_EQ(r.status, "0");
    EXPECT_EQ(r.mode_after, r.mode_before);
    EXPECT_EQ(r.attributes_before, "0x1f");
    EXPECT_EQ(r.attributes_after, "0x1f");
    EXPECT_EQ(r.pending, "0") << r.raw;
    EXPECT_EQ(r.text(), c.screen) << r.raw;
    // Normal text white on blue, verdict boxes and the note bright green or bright red on blue.
    std::vector<std::string> expected = expected_colours(r.rows);
    for (size_t y = 0; y < r.rows.size(); y++)
        for (size_t x = 0; x < r.colours[y].size(); x++) {
            char want = x < expected[y].size() ? expected[y][x] : ' ';
            unsigned got = r.colours[y][x];
            if (want == ' ')
                EXPECT_TRUE(got == 0x1f || got == 0x1a || got == 0x1c)
                    << "row " << y << " column " << x << ": " << std::hex << got;
            else
                EXPECT_EQ(got, want == 'G'   ? 0x1au
                               : want == 'R' ? 0x1cu
                                             : 0x1fu)
                    << "row " << y << " column " << x << ": " << r.rows[y];
        }
    for (const char *colour : {"07", "0a", "0c"})
        EXPECT_EQ(r.buffer_colours.find(colour), std::string::npos) << r.buffer_colours;
}

INSTANTIATE_TEST_SUITE_P(Wine, ConsoleLeft, ::testing::ValuesIn(console_cases()),
                         testkit::CaseName());

// File names as Windows users give them. The program opens the very file named, never a
// look-alike of it in the ANSI code page, and names it with its own characters whatever the
// console's code page.
struct NameCase {
    std::string name;
    std::string file;
    std::string twin;  // a best-fit look-alike of `file` that exists beside it, or ""
    CASE_NAMED(NameCase)
};

const std::vector<NameCase> kNames = {
    {"Ascii", "image.bin", ""},
    {"WithinWindows1252", "d\u00e9j\u00e0.bin", ""},
    {"LatinExtendedWithItsTwin", "fw-\u0101.bin", "fw-a.bin"},
    {"Cyrillic", "\u043f\u0440\u043e\u0448\u0438\u0432\u043a\u0430.bin", ""},
    {"Cjk", "\u56fa\u4ef6.bin", ""},
};

class FileNameShown : public WineProbe,
                      public ::testing::WithParamInterface<std::tuple<NameCase, std::string>> {};

// The file is not there; its look-alike, when it has one, is.
TEST_P(FileNameShown, AsTypedWhenItCannotBeOpened)
{
    const auto &[c, code_page] = GetParam();
    if (!c.twin.empty())
        write_image(c.twin, vdev::firmware_payload(0x0909, 5000, 9));
    ProbeRun run;
    run.code_page = code_page;
    run.args = {c.file};
    ProbeReport r = probe(run);
    EXPECT_EQ(r.text(), screen_of(could_not_open(c.file))) << r.raw;
    EXPECT_TRUE(log_matching("open ").empty()) << "no device is asked for";
}

INSTANTIATE_TEST_SUITE_P(Wine, FileNameShown,
                         ::testing::Combine(::testing::ValuesIn(kNames),
                                            ::testing::Values("437", "850", "65001")),
                         [](const auto &info) {
                             return std::get<0>(info.param).name + "OnCodePage" +
                                    std::get<1>(info.param);
                         });

class FileNameProgrammed : public WineProbe, public ::testing::WithParamInterface<NameCase> {};

// The device gets the payload of the file named, not of its look-alike.
TEST_P(FileNameProgrammed, IntoTheDevice)
{
    const NameCase &c = GetParam();
    const Bytes payload = vdev::firmware_payload(0x0203, 5000, 7);
    write_image(c.file, payload);
    if (!c.twin.empty())
        write_image(c.twin, vdev::firmware_payload(0x0909, 5000, 9));
    ProbeRun run;
    run.scenario = "device flash=empty\n";
    run.args = {c.file};
    run.when = {kDisconnectLine};
    run.then = key("0x58", "0x78");
    ProbeReport r = probe(run);
    EXPECT_EQ(r.text(), programmed_screen(payload, true)) << r.raw;
    EXPECT_EQ(flash(), padded(payload, 0, payload.size()));
}

INSTANTIATE_TEST_SUITE_P(Wine, FileNameProgrammed, ::testing::ValuesIn(kNames),
                         testkit::CaseName());

// Device strings with characters outside the console's code page: each is shown as itself (or
// as "?" where nothing can show it), never as a look-alike ("Ã" as "A", "¾" as "_").
TEST_F(WineProbe, DeviceStringsShownAsThemselvesOnEveryCodePage)
{
    // The scenario's strings are taken byte by byte: these are U+00C3, U+00BE, U+00E9, U+00FF,
    // and a C1 control (U+0085) that no console may be driven by.
    const std::string latin1 = "\xC3\xBE\xE9\xFF\x85";
    const std::string shown = "\u00c3\u00be\u00e9\u00ff?";
    for (const char *code_page : {"437", "850", "65001"}) {
        ProbeRun run;
        run.code_page = code_page;
        run.scenario = "device flash=firmware:0x0102:8192 manufacturer=" + latin1 + " product=P" +
                       latin1 + " serial=" + latin1 + "\n";
        run.when = {kDisconnectLine};
        run.then = key("0x58", "0x78");
        ProbeReport r = probe(run);
        EXPECT_EQ(r.text(), screen_of(identity(shown, "P" + shown, shown) + versions("1.3", "1.2") +
                                      kChecking + kCrcOkBox + kStatusNote + kDisconnect))
            << "code page " << code_page << "\n"
            << r.raw;
    }
}

// Characters that reorder a device's string or show nothing (U+061C, U+00AD, U+200B, U+2060,
// U+FEFF, a tag character, which UTF-16 carries as two units) are shown as "?", every unit of
// them, as on Linux; a character beside them stays.
TEST_F(WineProbe, HiddenCharactersInDeviceStringsShownAsQuestionMarks)
{
    ProbeRun run;
    run.code_page = "65001";
    run.scenario = "device flash=firmware:0x0102:8192 manufacturer=V\\u{61C}L "
                   "product=P\\u{AD}\\u{200B}\\u{2060}\\u{FEFF}\\u{2010} serial=A\\u{E0041}1\n";
    run.when = {kDisconnectLine};
    run.then = key("0x58", "0x78");
    ProbeReport r = probe(run);
    EXPECT_EQ(r.text(), screen_of(identity("V?L", "P????\u2010", "A??1") + versions("1.3", "1.2") +
                                  kChecking + kCrcOkBox + kStatusNote + kDisconnect))
        << r.raw;
}

// Images of 2 GiB and more, a size that does not fit 32 bits among them, behind a valid
// header: refused before the flash is unlocked, without a frame sent.
class LargeImage : public Wine, public ::testing::WithParamInterface<long long> {};

TEST_P(LargeImage, IsRefusedBeforeAnyFrame)
{
    const std::string path = write_image("large.bin", vdev::firmware_payload(0x0203, 5000, 7));
    ASSERT_EQ(truncate(path.c_str(), GetParam()), 0);
    start("device flash=empty\n", {"large.bin"});
    expect_clean_exit(kWineExit + kWineScreen);
    EXPECT_EQ(screen().text(),
              screen_of(default_identity() + payload_too_large(GetParam() - 196) + kDisconnect));
    EXPECT_TRUE(log_matching("frame ").empty()) << "a frame was sent";
    EXPECT_TRUE(log_matching("unlock").empty());
    EXPECT_TRUE(blocks().empty());
}

INSTANTIATE_TEST_SUITE_P(Wine, LargeImage,
                         ::testing::Values(2147483648LL + 1, 3221225472LL, 4294967296LL + 10196),
                         [](const auto &info) { return std::to_string(info.param); });

// What an operator unpacks: the program that was tested, how to run it and the licences, the
// text files with Windows' line ends so that any editor shows their lines.
TEST(WindowsZip, HoldsTheTestedProgramAndItsTextsInCrLf)
{
    TempDir dir;
    const std::string name = "romwrite-" ROMWRITE_VERSION "-windows-x64";
    const std::string zip = kWindowsBuild + "/" + name + ".zip";
    ASSERT_TRUE(file_exists(zip)) << zip << ": run scripts/build-windows";
    ASSERT_EQ(std::system(("cd '" + dir.path() + "' && cmake -E tar xf '" + zip + "'").c_str()), 0);
    const std::string top = dir.file(name);
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(top))
        files.push_back(std::filesystem::relative(entry.path(), top).string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"LICENSE-hidapi.txt", "LICENSE.txt", "README.txt",
                                               "romwrite.exe"}));
    auto read = [](const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    EXPECT_EQ(read(top + "/romwrite.exe"), read(kWindowsBuild + "/romwrite.exe"));
    for (const char *text : {"README.txt", "LICENSE.txt", "LICENSE-hidapi.txt"}) {
        std::string content = read(top + "/" + text);
        ASSERT_FALSE(content.empty()) << text;
        size_t lines = 0;
        for (size_t i = 0; i < content.size(); i++)
            if (content[i] == '\n') {
                lines++;
                EXPECT_TRUE(i > 0 && content[i - 1] == '\r') << text << ": a bare LF at " << i;
            }
        EXPECT_GT(lines, 3u) << text;
        EXPECT_EQ(content.back(), '\n') << text;
    }
    // The identities the program looks for, as Device Manager shows them.
    std::string readme = read(top + "/README.txt");
    for (device_id id : DEVICE_IDS) {
        char hardware_id[32];
        std::snprintf(hardware_id, sizeof hardware_id, "VID_%04X&PID_%04X", id.vendor, id.product);
        EXPECT_NE(readme.find(hardware_id), std::string::npos) << hardware_id;
    }
}

// Each Windows program needs no DLL beyond Windows' own and exports nothing: hidapi's header
// declares its functions for export, which would give the program an export table of them.
TEST(WindowsPrograms, ImportOnlyWindowsDllsAndExportNothing)
{
    for (const char *exe : {"romwrite.exe", "romwrite-virtual.exe"}) {
        const std::string path = kWindowsBuild + "/" + exe;
        ASSERT_TRUE(file_exists(path)) << path << ": run scripts/build-windows";
        FILE *pipe = popen((std::string(MINGW_OBJDUMP " -p '") + path + "'").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string headers;
        char chunk[4096];
        for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
            headers.append(chunk, got);
        ASSERT_EQ(pclose(pipe), 0) << exe;
        std::vector<std::string> dlls;
        std::istringstream lines(headers);
        for (std::string line; std::getline(lines, line);)
            if (line.find("DLL Name: ") != std::string::npos)
                dlls.push_back(line.substr(line.find("DLL Name: ") + 10));
        EXPECT_EQ(dlls, (std::vector<std::string>{"ADVAPI32.dll", "KERNEL32.dll", "msvcrt.dll"}))
            << exe;
        EXPECT_EQ(headers.find("Export Tables"), std::string::npos) << exe << ":\n" << headers;
    }
}

// Each Windows program carries its manifest (long paths, the Windows versions it was written
// for) and its version resource, and no advice about Linux's device manager.
TEST(WindowsPrograms, CarryManifestAndVersionAndNoUdevAdvice)
{
    auto utf16 = [](const std::string &ascii) {
        std::string out;
        for (char c : ascii)
            out += std::string{c, '\0'};
        return out;
    };
    for (const char *exe : {"romwrite.exe", "romwrite-virtual.exe"}) {
        std::ifstream in(kWindowsBuild + "/" + exe, std::ios::binary);
        ASSERT_TRUE(in) << exe;
        std::stringstream read;
        read << in.rdbuf();
        const std::string bytes = read.str();
        EXPECT_NE(bytes.find("<longPathAware"), std::string::npos) << exe;
        EXPECT_NE(bytes.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"),
                  std::string::npos)
            << exe;
        // A version string's value follows its name after the padding to a 4-byte boundary.
        auto value = [&](const std::string &name, const std::string &expected) {
            size_t at = bytes.find(utf16(name));
            if (at == std::string::npos)
                return std::string("no ") + name;
            at += utf16(name).size();
            while (at < bytes.size() && bytes[at] == '\0')
                at++;
            return bytes.compare(at, utf16(expected).size(), utf16(expected)) == 0
                       ? expected
                       : name + " is not " + expected;
        };
        EXPECT_EQ(value("FileVersion", ROMWRITE_VERSION), ROMWRITE_VERSION) << exe;
        EXPECT_EQ(value("ProductVersion", ROMWRITE_VERSION), ROMWRITE_VERSION) << exe;
        EXPECT_EQ(value("OriginalFilename", exe), exe);
        // The demo says what it is wherever Windows shows the file's description (Task Manager).
        const std::string description =
            std::string(exe) == "romwrite.exe"
                ? "romwrite: firmware programming for Velorin devices"
                : "romwrite's demo: the program with a virtual device, no hardware";
        EXPECT_EQ(value("FileDescription", description), description) << exe;
        EXPECT_EQ(bytes.find("udev"), std::string::npos) << exe;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new WinePrefix);
    return RUN_ALL_TESTS();
}
