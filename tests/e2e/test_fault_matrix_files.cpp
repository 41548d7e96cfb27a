// Image files that are bad in the ways a bench produces them, and the signals that end the
// program in each phase. A refused image ends the program before any frame reaches the device;
// an image that changes between passes is taken as it is when the next pass opens it; one that
// changes before the unlock is left to the next pass, and one that changes later goes out as the
// pass read it; a pipe is read to its end before the device is asked anything; and whatever ends
// the program leaves the terminal as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "fixture.h"
#include "firmware_image.h"

namespace e2e {
using namespace testkit;
namespace {

// An image the program will not send ends the program after the pass, before the device's flash
// is touched: no frame at all reaches the device.
struct BadImageCase {
    const char *name;
    CASE_NAMED(BadImageCase)
    enum {
        Empty,
        OneByte,
        HeaderOneByteShort,
        MarkerTwo,
        Directory,
        DevZero,
        FifoWithoutWriter,
        BeyondTheAddressRange,
        Sparse
    } kind;
    std::string message = kHeaderRefused;
    long long sparse_size = 0;  // the whole file's, holes after a valid header
};

std::string too_large(long long file_size)
{
    return payload_too_large(file_size - vdev::kImageHeaderSize);
}

class BadImage : public Romwrite, public ::testing::WithParamInterface<BadImageCase> {};

TEST_P(BadImage, IsRefusedAndEndsTheProgramWithoutAFrame)
{
    const BadImageCase &c = GetParam();
    std::string path = dir_.file("fw.bin");
    switch (c.kind) {
    case BadImageCase::Empty: write_file("fw.bin", {}); break;
    case BadImageCase::OneByte: write_file("fw.bin", {1}); break;
    case BadImageCase::HeaderOneByteShort: {
        Bytes header = image_file(Bytes{});  // marker 1, nothing after the header
        header.resize(195);
        write_file("fw.bin", header);
        break;
    }
    case BadImageCase::MarkerTwo: write_image("fw.bin", firmware(0x0102, 4000), 2); break;
    case BadImageCase::Directory: ASSERT_EQ(mkdir(path.c_str(), 0755), 0); break;
    case BadImageCase::DevZero: path = "/dev/zero"; break;
    case BadImageCase::FifoWithoutWriter:
        // Opening a pipe nobody writes to must not hang the program where no key can end it.
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    case BadImageCase::BeyondTheAddressRange:
        // One byte beyond what 16-bit block addresses can reach.
        write_image("fw.bin", Bytes(kPayloadMax + 1, 0x5A));
        break;
    case BadImageCase::Sparse:
        // Sizes that a 32-bit file offset gets wrong: negative, or small once cut to 32 bits.
        write_image("fw.bin", {});
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.sparse_size)), 0);
        break;
    }
    PtySession &s = start(kGoodDevice, {path});
    expect_clean_exit(kPassTimeout);
    std::vector<std::string> sc = screens(s.raw());
    ASSERT_EQ(sc.size(), 3u) << s.plain();
    EXPECT_EQ(sc[1], kBanner);
    EXPECT_EQ(sc[2], default_identity() + c.message + kDisconnect);
    EXPECT_TRUE(log_matching("frame ").empty()) << "the device got no frame";
    EXPECT_EQ(log_matching("close").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Images, BadImage,
    ::testing::Values(
        BadImageCase{"Empty", BadImageCase::Empty}, BadImageCase{"OneByte", BadImageCase::OneByte},
        BadImageCase{"HeaderOneByteShort", BadImageCase::HeaderOneByteShort},
        BadImageCase{"MarkerTwo", BadImageCase::MarkerTwo},
        BadImageCase{"Directory", BadImageCase::Directory},
        BadImageCase{"DevZero", BadImageCase::DevZero},
        BadImageCase{"FifoWithoutWriter", BadImageCase::FifoWithoutWriter},
        BadImageCase{"PayloadBeyondTheAddressRange", BadImageCase::BeyondTheAddressRange,
                     payload_too_large(kPayloadMax + 1)},
        BadImageCase{"Sparse2GiBAndOneByte", BadImageCase::Sparse, too_large(2147483649LL),
                     2147483649LL},
        BadImageCase{"Sparse3GiB", BadImageCase::Sparse, too_large(3221225472LL), 3221225472LL},
        BadImageCase{"Sparse4GiBAnd10196Bytes", BadImageCase::Sparse, too_large(4294977492LL),
                     4294977492LL}),
    CaseName());

// A file the operator may not read is named as typed, before any device is asked for. Its owner
// takes the read right away from itself; root reads every file whatever its mode, so as root the
// program runs as nobody.
TEST_F(Romwrite, UnreadableImageIsNamedAndEndsTheProgram)
{
    std::string path = write_image("fw.bin", firmware(0x0102, 4000));
    Launch launch;
    launch.args = {path};
    if (geteuid() == 0) {
        const char *setpriv = "/usr/bin/setpriv";
        if (access(setpriv, X_OK) != 0)
            GTEST_SKIP() << "running as root and " << setpriv << " is missing";
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0)
            << "the file itself, not its directory, must refuse";
        launch.wrapper = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    } else {
        ASSERT_EQ(chmod(path.c_str(), 0), 0);
        // A user with the right to override file modes (CAP_DAC_OVERRIDE) reads it all the same.
        if (access(path.c_str(), R_OK) == 0)
            GTEST_SKIP() << "this user reads a file of mode 000: no file is unreadable to it";
    }
    start(kGoodDevice, launch);
    expect_clean_exit(kPassTimeout);
    std::vector<std::string> sc = screens(session_->raw());
    ASSERT_EQ(sc.size(), 2u) << session_->plain();
    EXPECT_EQ(sc[1], could_not_open(path));
}

// The image is opened anew by every pass; what the bench does to the file in between is what the
// next device gets.
struct BetweenPassesCase {
    const char *name;
    CASE_NAMED(BetweenPassesCase)
    enum { HeaderCut, PayloadCut, Replaced, Removed } change;
};

class ChangedBetweenPasses : public Romwrite,
                             public ::testing::WithParamInterface<BetweenPassesCase> {};

TEST_P(ChangedBetweenPasses, NextPassTakesTheFileAsItIsThen)
{
    const BetweenPassesCase &c = GetParam();
    Bytes first = firmware(0x0207, 4 * 4032 + 1000);
    std::string path = write_image("fw.bin", first);
    PtySession &s =
        start("device flash=empty unplug-probes=3\ndevice again arrive-opens=2\n", {path});
    EXPECT_SCREEN(s, kProgrammed, kPassTimeout);
    Bytes second = firmware(0x0301, 6000, 99);
    switch (c.change) {
    case BetweenPassesCase::HeaderCut: ASSERT_EQ(truncate(path.c_str(), 100), 0); break;
    case BetweenPassesCase::PayloadCut:
        ASSERT_EQ(truncate(path.c_str(), vdev::kImageHeaderSize + 5000), 0);
        break;
    case BetweenPassesCase::Replaced: {
        std::string fresh = write_image("fresh.bin", second);
        ASSERT_EQ(std::rename(fresh.c_str(), path.c_str()), 0);
        break;
    }
    case BetweenPassesCase::Removed: ASSERT_EQ(unlink(path.c_str()), 0); break;
    }
    EXPECT_SCREEN(s, kDisconnect, kPassTimeout);

    const std::string programmed = kUnlocked;
    std::string next;  // the second pass's screen after the identity lines
    Bytes expected_flash;
    switch (c.change) {
    case BetweenPassesCase::HeaderCut:
        next = kHeaderRefused;
        expected_flash = padded(first, 0, first.size());
        break;
    case BetweenPassesCase::PayloadCut:
        // All of what is left goes out; the device's own check tells the image is incomplete.
        next = versions("1.3", "2.7") + programmed + dots(5000) + kProgrammed + kChecking +
               kWrongCrcBox + new_version_box("2.7");
        expected_flash = padded(first, 0, 5000);
        break;
    case BetweenPassesCase::Replaced:
        next = versions("1.3", "2.7") + programmed + dots(second.size()) + kProgrammed + kChecking +
               kCrcOkBox + new_version_box("3.1");
        expected_flash = padded(second, 0, second.size());
        break;
    case BetweenPassesCase::Removed: break;
    }
    if (c.change == BetweenPassesCase::Removed) {
        expect_clean_exit(kPassTimeout);
        std::vector<std::string> sc = screens(s.raw());
        ASSERT_EQ(sc.size(), 4u) << s.plain();
        EXPECT_EQ(sc[3], could_not_open(path));
        EXPECT_EQ(flash(), padded(first, 0, first.size()));
        return;
    }
    EXPECT_SCREEN(s, kBanner, kPassTimeout);
    EXPECT_SCREEN(s, kDisconnect, kPassTimeout);
    if (c.change != BetweenPassesCase::HeaderCut) {
        ASSERT_TRUE(s.send("x"));
    }
    expect_clean_exit(kPassTimeout);
    std::vector<std::string> sc = screens(s.raw());
    ASSERT_EQ(sc.size(), 5u) << s.plain();
    EXPECT_EQ(sc[4], default_identity() + next + kDisconnect);
    EXPECT_EQ(flash(), expected_flash);
}

INSTANTIATE_TEST_SUITE_P(
    Images, ChangedBetweenPasses,
    ::testing::Values(BetweenPassesCase{"HeaderCut", BetweenPassesCase::HeaderCut},
                      BetweenPassesCase{"PayloadCut", BetweenPassesCase::PayloadCut},
                      BetweenPassesCase{"Replaced", BetweenPassesCase::Replaced},
                      BetweenPassesCase{"Removed", BetweenPassesCase::Removed}),
    CaseName());

// The bench puts another image in place while the program waits for a device, the way images are
// deployed: `mv` or rsync renaming a new file over the path, a symbolic link pointed at another
// release, or the file taken away. The device that arrives gets the file the path names then;
// with no file there, nothing is unlocked and the next pass says the file cannot be opened.
struct WhileWaitingCase {
    const char *name;
    CASE_NAMED(WhileWaitingCase)
    enum { RenamedOver, LinkRepointed, Deleted } change;
};

class ChangedWhileWaiting : public Romwrite,
                            public ::testing::WithParamInterface<WhileWaitingCase> {};

TEST_P(ChangedWhileWaiting, DeviceGetsTheFileThePathNamesWhenItArrives)
{
    const WhileWaitingCase &c = GetParam();
    Bytes first = firmware(0x0207, 3 * 4032 + 1000);
    Bytes second = firmware(0x0301, 5 * 4032 + 17, 99);
    std::string path = dir_.file("fw.bin");
    if (c.change == WhileWaitingCase::LinkRepointed) {
        write_image("v2.7.bin", first);
        write_image("v3.1.bin", second);
        ASSERT_EQ(symlink("v2.7.bin", path.c_str()), 0);
    } else {
        write_image("fw.bin", first);
    }
    // About two seconds of discovery rounds before the device arrives.
    PtySession &s = start("device flash=empty arrive-opens=20 unplug-probes=3\n", {path});
    EXPECT_SCREEN(s, kBanner, kQuick);
    switch (c.change) {
    case WhileWaitingCase::RenamedOver: {
        std::string fresh = write_image("fw.bin.partial", second);
        ASSERT_EQ(std::rename(fresh.c_str(), path.c_str()), 0);
        break;
    }
    case WhileWaitingCase::LinkRepointed: {
        // As `ln -sfn` does it without a moment with no link: a new link renamed over the old.
        std::string fresh = dir_.file("fw.bin.new");
        ASSERT_EQ(symlink("v3.1.bin", fresh.c_str()), 0);
        ASSERT_EQ(std::rename(fresh.c_str(), path.c_str()), 0);
        break;
    }
    case WhileWaitingCase::Deleted: ASSERT_EQ(unlink(path.c_str()), 0); break;
    }
    ASSERT_TRUE(log_matching("open ").empty()) << "the device came before the file was replaced";

    if (c.change == WhileWaitingCase::Deleted) {
        expect_clean_exit(kPassTimeout);
        std::vector<std::string> sc = screens(s.raw());
        ASSERT_EQ(sc.size(), 4u) << s.plain();
        EXPECT_EQ(sc[2], default_identity() + kImageChanged + kDisconnect);
        EXPECT_EQ(sc[3], could_not_open(path));
        EXPECT_TRUE(log_matching("frame ").empty()) << "the device got no frame";
        return;
    }
    EXPECT_SCREEN(s, kProgrammed, kPassTimeout);
    EXPECT_SCREEN(s, kBanner, kPassTimeout);
    ASSERT_TRUE(s.send("x"));
    expect_clean_exit(kPassTimeout);
    std::vector<std::string> sc = screens(s.raw());
    ASSERT_GE(sc.size(), 3u) << s.plain();
    EXPECT_EQ(sc[2], default_identity() + versions("1.3", kFlashEmpty) + kUnlocked +
                         dots(second.size()) + kProgrammed + kChecking + kCrcOkBox +
                         new_version_box("3.1") + kDisconnect);
    EXPECT_EQ(flash(), padded(second, 0, second.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Images, ChangedWhileWaiting,
    ::testing::Values(WhileWaitingCase{"RenamedOver", WhileWaitingCase::RenamedOver},
                      WhileWaitingCase{"SymbolicLinkRepointed", WhileWaitingCase::LinkRepointed},
                      WhileWaitingCase{"Deleted", WhileWaitingCase::Deleted}),
    CaseName());

// The bench changes the file while a pass programs it (`cp v2.bin fw.bin` rewrites it in place):
// the device gets the image as the pass read it before unlocking, never part of one and part of
// another. Every reply comes late, so the file changes while the program waits for the device to
// confirm the unlock.
struct DuringPassCase {
    const char *name;
    CASE_NAMED(DuringPassCase)
    enum { Replaced, Shortened } change;
};

class ChangedDuringPass : public Romwrite, public ::testing::WithParamInterface<DuringPassCase> {};

TEST_P(ChangedDuringPass, DeviceGetsTheImageAsThePassReadIt)
{
    const DuringPassCase &c = GetParam();
    Bytes first = firmware(0x0207, 3 * 4032 + 1000);
    std::string path = write_image("fw.bin", first);
    PtySession &s = start("device flash=empty empty-polls=30\n", {path});
    ASSERT_TRUE(wait_for_log(" dir=write reg=0x80 ", 1, kPassTimeout)) << s.plain();
    switch (c.change) {
    case DuringPassCase::Replaced:
        write_image("fw.bin", firmware(0x0301, 5 * 4032 + 17, 99));
        break;
    case DuringPassCase::Shortened:
        ASSERT_EQ(truncate(path.c_str(), vdev::kImageHeaderSize + 100), 0);
        break;
    }
    EXPECT_SCREEN(s, kProgrammingStart + dots(first.size()) + kProgrammed, kPassTimeout);
    EXPECT_SCREEN(s, kCrcOkBox + new_version_box("2.7"), kPassTimeout);
    ASSERT_TRUE(s.send("x"));
    expect_clean_exit(kPassTimeout);
    EXPECT_EQ(flash(), padded(first, 0, first.size()));
}

INSTANTIATE_TEST_SUITE_P(Images, ChangedDuringPass,
                         ::testing::Values(DuringPassCase{"Replaced", DuringPassCase::Replaced},
                                           DuringPassCase{"Shortened", DuringPassCase::Shortened}),
                         CaseName());

// The bench changes the file while the program reads the device's versions, which a slow
// bootloader makes take most of a second: `cp v2.bin fw.bin` rewriting it in place, a symbolic
// link pointed at another release, a tool that cuts the file to its header before writing the
// rest, a copy still being written. The pass that read the file before the change programs nothing
// and says why; the next pass, a second later, reads the file anew. The device gets one whole
// image, never part of one and part of another.
struct DuringVersionReadsCase {
    const char *name;
    CASE_NAMED(DuringVersionReadsCase)
    enum { RewrittenInPlace, LinkRepointed, CutToItsHeader, AppendedTo } change;
};

class ChangedDuringVersionReads : public Romwrite,
                                  public ::testing::WithParamInterface<DuringVersionReadsCase> {};

void append_file(const std::string &path, const Bytes &bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

TEST_P(ChangedDuringVersionReads, DeviceGetsOneWholeImage)
{
    const DuringVersionReadsCase &c = GetParam();
    Bytes first = firmware(0x0207, 3 * 4032 + 1000);
    Bytes second = firmware(0x0301, 5 * 4032 + 17, 99);
    Bytes first_file = image_file(first);
    std::string path = dir_.file("fw.bin");
    // A copy in progress: the header and the first chunk and a half are there.
    size_t written = c.change == DuringVersionReadsCase::AppendedTo ? vdev::kImageHeaderSize + 6000
                                                                    : first_file.size();
    if (c.change == DuringVersionReadsCase::LinkRepointed) {
        write_file("v2.7.bin", first_file);
        ASSERT_EQ(symlink("v2.7.bin", path.c_str()), 0);
    } else {
        write_file("fw.bin", Bytes(first_file.begin(), first_file.begin() + written));
    }
    PtySession &s =
        start("device flash=firmware:0x0100:8192 empty-polls=45 unplug-probes=2\n", {path});
    ASSERT_TRUE(wait_for_log(" dir=read reg=0x00 ", 1, kPassTimeout)) << s.plain();
    switch (c.change) {
    case DuringVersionReadsCase::RewrittenInPlace: write_image("fw.bin", second); break;
    case DuringVersionReadsCase::LinkRepointed: {
        // The file read is left as it was: only the path now names another.
        write_image("v3.1.bin", second);
        std::string fresh = dir_.file("fw.bin.new");
        ASSERT_EQ(symlink("v3.1.bin", fresh.c_str()), 0);
        ASSERT_EQ(std::rename(fresh.c_str(), path.c_str()), 0);
        break;
    }
    case DuringVersionReadsCase::CutToItsHeader:
        ASSERT_EQ(truncate(path.c_str(), vdev::kImageHeaderSize), 0);
        break;
    case DuringVersionReadsCase::AppendedTo:
        append_file(path, Bytes(first_file.begin() + written, first_file.begin() + written + 4000));
        written += 4000;
        break;
    }
    EXPECT_SCREEN(s, kImageChanged, kPassTimeout);
    EXPECT_TRUE(log_matching("reg=0x80").empty()) << "the device untouched";
    // The rest comes while the program pauses before its next pass.
    Bytes expected = second;
    switch (c.change) {
    case DuringVersionReadsCase::RewrittenInPlace:
    case DuringVersionReadsCase::LinkRepointed: break;
    case DuringVersionReadsCase::CutToItsHeader:
        append_file(path, Bytes(first_file.begin() + vdev::kImageHeaderSize, first_file.end()));
        expected = first;
        break;
    case DuringVersionReadsCase::AppendedTo:
        append_file(path, Bytes(first_file.begin() + written, first_file.end()));
        expected = first;
        break;
    }
    EXPECT_SCREEN(s, kDisconnect, kPassTimeout);
    EXPECT_SCREEN(s, kProgrammed, kPassTimeout);
    EXPECT_SCREEN(s, kDisconnect, kPassTimeout);
    EXPECT_SCREEN(s, kBanner, kPassTimeout);
    ASSERT_TRUE(s.send("x"));
    expect_clean_exit(kPassTimeout);

    std::vector<std::string> sc = screens(s.raw());
    // Each pass clears the screen for its banner and again for the device; the key clears it last.
    ASSERT_EQ(sc.size(), 7u) << s.plain();
    EXPECT_EQ(sc[2], default_identity() + versions("1.3", "1.0") + kImageChanged + kDisconnect);
    EXPECT_EQ(sc[4], default_identity() + versions("1.3", "1.0") + kUnlocked +
                         dots(expected.size()) + kProgrammed + kChecking + kCrcOkBox +
                         new_version_box(expected == first ? "2.7" : "3.1") + kDisconnect);
    EXPECT_EQ(log_matching("unlock ").size(), 1u) << "one unlock, in the second pass";
    EXPECT_EQ(flash(), padded(expected, 0, expected.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Images, ChangedDuringVersionReads,
    ::testing::Values(
        DuringVersionReadsCase{"RewrittenInPlace", DuringVersionReadsCase::RewrittenInPlace},
        DuringVersionReadsCase{"SymbolicLinkRepointed", DuringVersionReadsCase::LinkRepointed},
        DuringVersionReadsCase{"CutToItsHeader", DuringVersionReadsCase::CutToItsHeader},
        DuringVersionReadsCase{"AppendedTo", DuringVersionReadsCase::AppendedTo}),
    CaseName());

// Waits (bounded) until the reading side has taken everything written into the pipe.
bool pipe_drained(int fd, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int waiting = 1;
    while (ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return waiting == 0;
}

// Whether `sig` waits to be delivered to the process (or to its thread group), as /proc shows.
bool signal_pending(pid_t pid, int sig)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    unsigned long long pending = 0;
    while (std::getline(in, line)) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            pending |= std::stoull(line.substr(7), nullptr, 16);
    }
    return (pending >> (sig - 1)) & 1;
}

// Waits (bounded) until the process has taken `sig`: its handler has run or is running.
bool wait_delivered(pid_t pid, int sig, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (signal_pending(pid, sig)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// An image piped in whose writer stalls (a slow download, `romwrite <(curl ...)`): the program
// waits for the rest with the device identified but not yet asked for anything. The writer
// closing completes the image, which is then programmed; the interrupt key ends the program at
// once, the device untouched and the terminal as it was; the operator stopping the program
// (Ctrl-Z) and continuing it (`fg`) while it waits for the header does not end the wait.
struct StalledPipeCase {
    const char *name;
    CASE_NAMED(StalledPipeCase)
    enum { WriterCloses, InterruptKey, StopAndContinue } then;
};

class StalledPipe : public Romwrite, public ::testing::WithParamInterface<StalledPipeCase> {};

TEST_P(StalledPipe, NoUnlockBeforeTheImageIsWhole)
{
    const StalledPipeCase &c = GetParam();
    Bytes payload = firmware(0x0207, 5000);
    Bytes image = image_file(payload);
    std::string path = dir_.file("fw.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Held open for writing, so the reader sees no end of the file; the header and 5,000 bytes fit
    // into the pipe at once. Stopped, the program has had only part of the header.
    int writer = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    size_t first = c.then == StalledPipeCase::StopAndContinue ? 100 : image.size();
    ASSERT_EQ(write(writer, image.data(), first), static_cast<ssize_t>(first));
    PtySession &s = start("device flash=empty\n", {path});
    EXPECT_SCREEN(s, default_identity(), kPassTimeout);
    ASSERT_TRUE(pipe_drained(writer, kPassTimeout)) << "the program reads what there is";
    EXPECT_TRUE(log_matching("frame ").empty()) << "no frame while the image is incomplete";

    if (c.then == StalledPipeCase::InterruptKey) {
        ASSERT_TRUE(s.send("\x03"));
        ASSERT_TRUE(s.wait_exit(kQuick)) << s.failure();
        close(writer);
        ASSERT_TRUE(s.signalled()) << s.status_text();
        EXPECT_EQ(s.signal(), SIGINT);
        termios after{};
        ASSERT_TRUE(s.settings(&after));
        EXPECT_EQ(termios_difference(s.initial_settings(), after), "");
        EXPECT_EQ(s.plain().find(kUnlocking), std::string::npos) << s.plain();
        EXPECT_TRUE(log_matching("frame ").empty());
        return;
    }
    if (c.then == StalledPipeCase::StopAndContinue) {
        // The program leads its own session here, so nothing really stops it; what matters is
        // that its stop handler runs (and hands the terminal back) while the read waits.
        s.kill_group(SIGTSTP);
        ASSERT_TRUE(wait_delivered(s.pid(), SIGTSTP, kQuick));
        s.kill_group(SIGCONT);
        ASSERT_TRUE(wait_delivered(s.pid(), SIGCONT, kQuick));
        ASSERT_EQ(write(writer, image.data() + first, image.size() - first),
                  static_cast<ssize_t>(image.size() - first));
    }
    EXPECT_EQ(s.pending().find("Bootloader"), std::string::npos) << s.pending();
    close(writer);
    EXPECT_SCREEN(s, versions("1.3", kFlashEmpty), kPassTimeout);
    EXPECT_SCREEN(s, kProgrammingStart + dots(payload.size()) + kProgrammed, kPassTimeout);
    EXPECT_SCREEN(s, new_version_box("2.7"), kPassTimeout);
    ASSERT_TRUE(s.send("x"));
    expect_clean_exit(kPassTimeout);
    EXPECT_EQ(flash(), padded(payload, 0, payload.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, StalledPipe,
    ::testing::Values(StalledPipeCase{"WriterClosesLater", StalledPipeCase::WriterCloses},
                      StalledPipeCase{"InterruptKeyWhileItStalls", StalledPipeCase::InterruptKey},
                      StalledPipeCase{"StopAndContinueWhileTheHeaderIsAwaited",
                                      StalledPipeCase::StopAndContinue}),
    CaseName());

// The interrupt key, SIGTERM and SIGHUP in each phase: the program ends by the signal, as any
// program would, and the terminal is back in the settings it had before. Until then the program
// runs the terminal in single-key mode, so there is something to put back, with the interrupt key
// still working and line ends still returning the cursor.
enum class Phase { DeviceWait, Programming, DisconnectWait };

struct SignalCase {
    const char *name;
    CASE_NAMED(SignalCase)
    Phase phase;
    int sig;  // SIGINT arrives as the interrupt key typed on the terminal
};

class EndedBySignal : public Romwrite, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(EndedBySignal, LeavesTheTerminalAsItWas)
{
    const SignalCase &c = GetParam();
    std::string image = write_image("fw.bin", firmware(0x0207, 10000));
    switch (c.phase) {
    case Phase::DeviceWait:
        start("# nobody plugs anything in\n", {image});
        EXPECT_SCREEN(*session_, kBanner, kQuick);
        break;
    case Phase::Programming:
        // The device never says whether the flash is unlocked: the signal finds the program
        // polling for that answer, with the flash about to be written, and however late it comes
        // no block can have gone out.
        start("device flash=empty\nfault no-reply reg=0x80\n", {image});
        EXPECT_SCREEN(*session_, kUnlocking, kPassTimeout);
        ASSERT_TRUE(wait_for_log("kind=no-reply reg=0x80", 1, kQuick));
        break;
    case Phase::DisconnectWait:
        start("device flash=empty\n", {image});
        EXPECT_SCREEN(*session_, kDisconnect, kPassTimeout);
        // The CRC check, then a presence probe.
        ASSERT_TRUE(wait_for_log(" dir=write reg=0x82 ", 2, kQuick));
        break;
    }
    PtySession &s = *session_;
    termios during{};
    ASSERT_TRUE(s.settings(&during));
    EXPECT_NE(termios_difference(s.initial_settings(), during), "");
    EXPECT_TRUE(during.c_lflag & ISIG) << "the interrupt key must still work";
    EXPECT_TRUE(during.c_oflag & OPOST) << "line ends must still return the cursor";
    if (c.sig == SIGINT) {
        ASSERT_TRUE(s.send("\x03"));
    } else {
        s.kill_group(c.sig);
    }
    ASSERT_TRUE(s.wait_exit(kQuick)) << s.failure();
    ASSERT_TRUE(s.signalled()) << s.status_text();
    EXPECT_EQ(s.signal(), c.sig);
    termios after{};
    ASSERT_TRUE(s.settings(&after));
    EXPECT_EQ(termios_difference(s.initial_settings(), after), "");
    if (c.phase == Phase::Programming) {
        EXPECT_EQ(s.plain().find(kProgrammed), std::string::npos) << s.plain();
        EXPECT_TRUE(blocks().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EndedBySignal,
    ::testing::Values(SignalCase{"InterruptKeyDuringDeviceWait", Phase::DeviceWait, SIGINT},
                      SignalCase{"TermDuringDeviceWait", Phase::DeviceWait, SIGTERM},
                      SignalCase{"HangUpDuringDeviceWait", Phase::DeviceWait, SIGHUP},
                      SignalCase{"InterruptKeyDuringProgramming", Phase::Programming, SIGINT},
                      SignalCase{"TermDuringProgramming", Phase::Programming, SIGTERM},
                      SignalCase{"HangUpDuringProgramming", Phase::Programming, SIGHUP},
                      SignalCase{"InterruptKeyDuringDisconnectWait", Phase::DisconnectWait, SIGINT},
                      SignalCase{"TermDuringDisconnectWait", Phase::DisconnectWait, SIGTERM},
                      SignalCase{"HangUpDuringDisconnectWait", Phase::DisconnectWait, SIGHUP}),
    CaseName());

}  // namespace
}  // namespace e2e
