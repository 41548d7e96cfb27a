// The shipped romwrite.exe, byte for byte, on devices that wine's HID class presents: the test
// minidriver plugged in and out by romwrite-hidhost, which plays the bootloader model behind it.
// The program goes the whole way a bench's Windows machine takes: hidapi's Windows backend,
// SetupAPI's device list, CreateFile on the HID interface, the HidD string calls, WriteFile and
// overlapped ReadFile of 4096-byte reports, and removal. Screens are what a terminal emulator
// makes of the console host's output.
//
// All cases share one wine prefix, made once, in which the driver is installed with the first
// device.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "firmware_image.h"
#include "wine_prefix.h"
#include "wine_testing.h"

namespace {

using namespace testkit;
using namespace wine;

// Bounds for waits under wine, longer than for the virtual device: the driver is loaded and the
// HID class starts each device. Generous, they only matter when something is wrong.
constexpr int kWineScreen = 60000;
constexpr int kWineExit = 20000;
// Why a device that another program holds cannot be used, as wine words the system's message.
const char *const kDenied = "Access denied";

const std::string kHost = kWindowsBuild + "/wine-testing/hidpath/romwrite-hidhost.exe";

// The host under wine, in `prefix`, with the cfgmgr32 stand-in in its system folder put before
// wine's own.
Launch host_under_wine(const std::string &prefix)
{
    Launch launch;
    launch.host = Host::wine;
    launch.wine = WINE_BIN;
    launch.wine_prefix = prefix;
    launch.program = kHost;
    launch.rows = kRows;
    launch.cols = kCols;
    launch.env = {{"WINEDLLOVERRIDES", "cfgmgr32=n,b;mscoree,mshtml="}};
    return launch;
}

class HidPrefix : public wine::PrefixEnvironment {
public:
    void SetUp() override
    {
        for (const std::string &file :
             {kHost, kWindowsBuild + "/romwrite.exe", kWindowsBuild + "/wine-testing/cfgmgr32.dll"})
            ASSERT_TRUE(file_exists(file)) << file << " is missing: run scripts/build-windows";
        make_folder();
        // Made by a first run of the host, which only prints how it is used.
        Launch launch = host_under_wine(path());
        launch.terminal = false;
        PtySession first(session_options(launch));
        ASSERT_TRUE(first.start()) << first.failure();
        ASSERT_TRUE(first.expect("usage: romwrite-hidhost", kPrefixMade)) << first.failure();
        ASSERT_TRUE(first.wait_exit(kPrefixMade)) << first.failure();
        ASSERT_NO_FATAL_FAILURE(install_cfgmgr32_stand_in(path()));
        setenv("WINEPREFIX", path().c_str(), 1);
        // One server for every case: the driver, once loaded, stays loaded in it.
        keep_one_server();
    }
};

class HidPath : public wine::Fixture {
protected:
    HidPath() { program_ = host_under_wine(HidPrefix::path()); }

    // The shipped program, copied into the case's folder, run by the host with the scenario;
    // `args` are the program's.
    void start_through_hid(const std::string &scenario, const std::vector<std::string> &args)
    {
        ASSERT_NO_FATAL_FAILURE(copy_shipped_program());
        Launch launch;
        launch.args = {windows_path(dir_.file("romwrite.exe"))};
        launch.args.insert(launch.args.end(), args.begin(), args.end());
        launch.env = program_.env;
        launch.env["ROMWRITE_CFGMGR32_LOG"] = windows_path(dir_.file("lists.log"));
        start(scenario, launch);
        ASSERT_TRUE(session_->failure().empty()) << session_->failure();
    }

    void expect_screen(const std::string &text) { Fixture::expect_screen(text, kWineScreen); }

    // The key ends the program; the host then unplugs what is left and ends too.
    void end_with_key()
    {
        ASSERT_TRUE(session_->send("x"));
        expect_clean_exit(kWineExit);
    }

    // Every frame reached the bootloader as the program built it, and the driver let every
    // write through as the HID class on Windows would.
    void expect_clean_log()
    {
        EXPECT_TRUE(log_matching("violation=").empty()) << testing::PrintToString(log());
        EXPECT_TRUE(log_matching("refused").empty()) << testing::PrintToString(log());
        EXPECT_TRUE(log_matching("install result=failed").empty());
    }

    // The payload went out once, chunk after chunk in order, and the device holds it.
    void expect_programmed(const Bytes &payload)
    {
        std::vector<Block> sent = blocks();
        size_t chunks = (payload.size() + 4031) / 4032;
        ASSERT_EQ(sent.size(), chunks);
        for (size_t i = 0; i < chunks; i++) {
            EXPECT_EQ(sent[i].address, i * 63) << "block " << i;
            EXPECT_EQ(sent[i].outcome, "stored") << "block " << i;
        }
        EXPECT_EQ(flash(), padded(payload, 0, payload.size()));
    }
};

struct HidCase {
    std::string name;
    std::string scenario;
    std::vector<std::string> screens;  // shown one after another; the key follows the last
    CASE_NAMED(HidCase)
};

std::vector<HidCase> status_cases()
{
    // clang-format off
    return {
        {"CrcOk", "device flash=firmware:0x0102:8192\n",
         {status_screen("1.2", kCrcOkBox)}},
        {"WrongCrc", "device flash=bad-firmware:0x0102:8192\n",
         {status_screen("1.2", kWrongCrcBox)}},
        {"FlashEmpty", "device flash=empty\n",
         {status_screen(kFlashEmpty, kWrongCrcBox)}},
        {"SecondIdentity",
         "device id=secondary manufacturer=\"Other Maker\" product=\"Other Loader\" serial=SEC1 "
         "flash=firmware:0x0102:8192\n",
         {status_screen("1.2", kCrcOkBox, identity("Other Maker", "Other Loader", "SEC1"))}},
        // The probe of the disconnect wait fails once the device is gone; the next pass clears
        // the screen and finds the next device.
        {"UnplugEndsTheWaitAndTheNextDeviceIsServed",
         "device flash=firmware:0x0102:8192 unplug-probes=3\n"
         "device serial=NEXT2 flash=empty\n",
         {status_screen("1.2", kCrcOkBox),
          status_screen(kFlashEmpty, kWrongCrcBox,
                        identity(kDefaultManufacturer, kDefaultProduct, "NEXT2"))}},
    };
    // clang-format on
}

class StatusThroughHid : public HidPath, public ::testing::WithParamInterface<HidCase> {};

TEST_P(StatusThroughHid, ScreensAndDevice)
{
    const HidCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_through_hid(c.scenario, {}));
    for (const std::string &expected : c.screens)
        ASSERT_NO_FATAL_FAILURE(expect_screen(expected));
    ASSERT_NO_FATAL_FAILURE(end_with_key());
    expect_clean_log();
}

INSTANTIATE_TEST_SUITE_P(HidPath, StatusThroughHid, ::testing::ValuesIn(status_cases()),
                         testkit::CaseName());

class ProgramThroughHid : public HidPath, public ::testing::WithParamInterface<size_t> {};

// About a mebibyte, and the largest image whose last block address the frame can still carry.
TEST_P(ProgramThroughHid, FlashHoldsThePayload)
{
    const Bytes payload = vdev::firmware_payload(0x0A00, GetParam(), 7);
    write_image("image.bin", payload);
    ASSERT_NO_FATAL_FAILURE(start_through_hid("device flash=empty\n", {"image.bin"}));
    ASSERT_NO_FATAL_FAILURE(expect_screen(programmed_screen(payload, true)));
    ASSERT_NO_FATAL_FAILURE(end_with_key());
    expect_clean_log();
    expect_programmed(payload);
}

INSTANTIATE_TEST_SUITE_P(HidPath, ProgramThroughHid,
                         ::testing::Values(size_t(1) << 20, kPayloadMax),
                         [](const auto &info) { return std::to_string(info.param); });

// The device leaves after the fifth block: the sixth write fails, the pass ends with the
// programming error and reports nothing as programmed, and the next pass waits for a device.
TEST_F(HidPath, RemovedWhileProgramming)
{
    const Bytes payload = vdev::firmware_payload(0x0A00, 1 << 20, 7);
    write_image("image.bin", payload);
    ASSERT_NO_FATAL_FAILURE(
        start_through_hid("device flash=empty unplug-blocks=5\n", {"image.bin"}));
    ASSERT_NO_FATAL_FAILURE(
        expect_screen(screen_of(default_identity() + versions("1.3", kFlashEmpty) + kUnlocked +
                                std::string(5, '.') + kProgrammingError + kDisconnect)));
    ASSERT_NO_FATAL_FAILURE(expect_screen(screen_of(kBanner)));
    ASSERT_NO_FATAL_FAILURE(end_with_key());
    EXPECT_EQ(session_->plain().find(kProgrammed), std::string::npos);
    EXPECT_EQ(log_matching("unplug dev=1 reason=blocks").size(), 1u);
    EXPECT_EQ(blocks().size(), 5u);
    expect_clean_log();
}

// Another process keeps the device from the program. Held open without sharing: hidapi's open for
// reading and writing is refused and it falls back to an open without data access, which
// succeeds; the program finds that out before it sends anything, and after about a second names
// the device once as one it cannot open. Its claim taken: any process of the session can create
// the mutex named after the device's interface path, with no access to the device; the program
// leaves the device alone and after about two seconds names it once as used by another program.
// Either way no pass starts, the screen stays as it is, and once the other process lets go, the
// device is served.
struct HeldCase {
    std::string name;
    const char *scenario;
    const char *way;  // the host's setting that makes it hold the device so
    std::string told;
    CASE_NAMED(HeldCase)
};

class HeldByAnother : public HidPath, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldByAnother, IsNamedOnceAndServedOnceLetGo)
{
    const HeldCase &c = GetParam();
    const std::string release = dir_.file("release");
    program_.env["ROMWRITE_HIDHOST_RELEASE"] = windows_path(release);
    if (c.way)
        program_.env[c.way] = "1";
    ASSERT_NO_FATAL_FAILURE(start_through_hid(c.scenario, {}));
    ASSERT_TRUE(wait_for_log(c.way ? "claimed" : "share=none", 1, kWineScreen))
        << testing::PrintToString(log());
    const std::string told = screen_of(std::string(kBanner) + c.told);
    ASSERT_NO_FATAL_FAILURE(expect_screen(told));
    // Ten more discovery rounds (each lists the HID devices once) change nothing on the screen.
    const int rounds = hid_lists();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWineScreen);
    while (hid_lists() < rounds + 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(hid_lists(), rounds + 10);
    EXPECT_EQ(screen().text(), told);
    EXPECT_TRUE(log_matching("frame").empty()) << testing::PrintToString(log());

    write_file("release", {});
    ASSERT_TRUE(wait_for_log("released", 1, kWineScreen)) << testing::PrintToString(log());
    ASSERT_NO_FATAL_FAILURE(expect_screen(status_screen("1.2", kCrcOkBox)));
    ASSERT_NO_FATAL_FAILURE(end_with_key());
    expect_clean_log();
}

INSTANTIATE_TEST_SUITE_P(
    HidPath, HeldByAnother,
    ::testing::Values(HeldCase{"OpenWithoutSharing",
                               "device open-denied flash=firmware:0x0102:8192\n", nullptr,
                               unopenable_on_windows("USB\\VID_047A&PID_F000", kDenied)},
                      HeldCase{"ClaimTaken", "device flash=firmware:0x0102:8192\n",
                               "ROMWRITE_HIDHOST_CLAIM",
                               held_by_another("USB\\VID_047A&PID_F000")}),
    CaseName());

// Two programs in two consoles of one prefix and two devices of one identity attached together,
// as on a bench with two consoles: each device is programmed by one program only, with that
// program's image, and each screen names the device it served.
TEST_F(HidPath, TwoProgramsServeTwoDevices)
{
    const Bytes payloads[2] = {vdev::firmware_payload(0x0B00, 64 * 1024, 21),
                               vdev::firmware_payload(0x0C00, 40 * 1024, 22)};
    write_image("a.bin", payloads[0]);
    write_image("b.bin", payloads[1]);
    ASSERT_NO_FATAL_FAILURE(start_through_hid(
        "device flash=empty serial=SER1\ndevice together flash=empty serial=SER2\n", {"a.bin"}));
    // The second program is a process of the same prefix: it sees the devices the host plugs in.
    Launch second = program_;
    second.program = dir_.file("romwrite.exe");
    second.args = {"b.bin"};
    second.cwd = dir_.path();
    PtySession other(session_options(second));
    ASSERT_TRUE(other.start()) << other.failure();
    PtySession *programs[2] = {session_.get(), &other};

    auto shown_by = [](PtySession &s) { return wine::render(s.raw(), kRows, kCols).text(); };
    int served[2] = {0, 0};  // the device each program names
    for (int i = 0; i < 2; i++) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWineScreen);
        while (shown_by(*programs[i]).find(last_line(kDisconnect)) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string text = shown_by(*programs[i]);
        ASSERT_NE(text.find(kProgrammed), std::string::npos) << "program " << i << ":\n" << text;
        for (int d = 1; d <= 2; d++)
            if (text.find("(83) SER" + std::to_string(d)) != std::string::npos)
                served[i] = served[i] ? -1 : d;
        ASSERT_GT(served[i], 0) << "program " << i << ":\n" << text;
    }
    EXPECT_NE(served[0], served[1]) << "both programs served device " << served[0];

    ASSERT_TRUE(other.send("x"));
    ASSERT_TRUE(other.wait_exit(kWineExit)) << other.failure();
    ASSERT_NO_FATAL_FAILURE(end_with_key());
    expect_clean_log();
    for (int i = 0; i < 2; i++) {
        size_t sent = 0;
        for (const Block &b : blocks())
            sent += b.device == served[i];
        EXPECT_EQ(sent, (payloads[i].size() + 4031) / 4032) << "device " << served[i];
        EXPECT_EQ(flash(served[i]), padded(payloads[i], 0, payloads[i].size()))
            << "device " << served[i];
    }
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new HidPrefix);
    return RUN_ALL_TESTS();
}
