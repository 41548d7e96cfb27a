// Programming mode: what the device receives for payloads of every shape, up to the last block
// address, and what the operator sees. (A pass that fails on the device, and its retry, are in
// the fault matrix.)
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "fixture.h"
#include "firmware_image.h"

namespace e2e {
using namespace testkit;
namespace {

struct Expected {
    unsigned address;
    size_t data;
};

unsigned byte_sum(const Bytes &b, size_t from, size_t len)
{
    return std::accumulate(b.begin() + static_cast<long>(from),
                           b.begin() + static_cast<long>(from + len), 0u) &
           0xFF;
}

struct PayloadCase {
    const char *name;
    CASE_NAMED(PayloadCase)
    size_t size;
    size_t dots;
    std::vector<Expected> blocks;
};

class PayloadSize : public Romwrite, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(PayloadSize, SendsChunksAtTheirAddressesPaddedWithZeros)
{
    const PayloadCase &c = GetParam();
    Bytes payload = seeded(c.size, static_cast<uint32_t>(c.size));
    std::string image = write_image("fw.bin", payload);
    PtySession &s = start("device flash=empty\n", {image});
    EXPECT_SCREEN(s, kDisconnect, kPassTimeout);
    ASSERT_TRUE(s.send(" "));
    expect_clean_exit();

    // The flash as the chunks should have left it: each chunk rounded up with zeros.
    Bytes expected_flash;
    for (size_t at = 0; at < c.size; at += 4032) {
        Bytes chunk = padded(payload, at, std::min<size_t>(4032, c.size - at));
        expected_flash.insert(expected_flash.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(flash(), expected_flash);

    std::vector<Block> sent = blocks();
    ASSERT_EQ(sent.size(), c.blocks.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        EXPECT_EQ(sent[i].address, c.blocks[i].address);
        EXPECT_EQ(sent[i].data, c.blocks[i].data);
        size_t from = c.blocks[i].address * 64;
        EXPECT_EQ(sent[i].sum, byte_sum(payload, from, std::min<size_t>(4032, c.size - from)));
        EXPECT_EQ(sent[i].outcome, "stored");
    }
    EXPECT_TRUE(log_matching("violation=").empty()) << "every frame well formed";

    std::vector<std::string> sc = screens(s.raw());
    ASSERT_GE(sc.size(), 3u);
    EXPECT_EQ(sc[2], default_identity() + versions("1.3", kFlashEmpty) + kUnlocked +
                         std::string(c.dots, '.') + kProgrammed + kChecking + kWrongCrcBox +
                         new_version_box(version_text(payload_version(expected_flash))) +
                         kDisconnect);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, PayloadSize,
    ::testing::Values(PayloadCase{"Empty", 0, 1, {}}, PayloadCase{"OneByte", 1, 1, {{0, 64}}},
                      PayloadCase{"Bytes4000", 4000, 2, {{0, 4032}}},
                      PayloadCase{"TwoWholeChunks", 8064, 3, {{0, 4032}, {63, 4032}}},
                      PayloadCase{"Bytes10000", 10000, 3, {{0, 4032}, {63, 4032}, {126, 1984}}}),
    CaseName());

TEST_F(Romwrite, OneMegabyteFirmwareEndsInCrcOkAndItsVersion)
{
    Bytes payload = firmware(0x0A00, 1048576 + 300);
    std::string image = write_image("fw.bin", payload);
    PtySession &s = start("device flash=firmware:0x0102:8192\n", {image});
    EXPECT_SCREEN(s, kDisconnect, kPassTimeout);
    ASSERT_TRUE(s.send("x"));
    expect_clean_exit();

    EXPECT_EQ(flash(), padded(payload, 0, payload.size()));
    std::vector<Block> sent = blocks();
    ASSERT_EQ(sent.size(), 261u);
    for (size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(sent[i].address, 63 * i) << "block " << i;

    std::vector<std::string> sc = screens(s.raw());
    ASSERT_GE(sc.size(), 3u);
    EXPECT_EQ(sc[2], default_identity() + versions("1.3", "1.2") + kUnlocked +
                         std::string(261, '.') + kProgrammed + kChecking + kCrcOkBox +
                         new_version_box("10.0") + kDisconnect);
    std::string raw = s.raw();
    EXPECT_NE(raw.find(kGreen + crlf(kCrcOkBox) + kNormal), std::string::npos);
    EXPECT_NE(raw.find(kGreen + crlf(new_version_box("10.0")) + kNormal), std::string::npos);
    EXPECT_EQ(raw.find(kRed), std::string::npos);
}

// Block addresses are 16 bits wide. A payload that reaches exactly to the last addressable chunk
// goes through; one byte more must never wrap round onto the start of the flash, even from a
// pipe whose size nobody can know in advance.

// Feeds a named pipe from a thread, holding it open for writing from before the program starts.
class PipeFeeder {
public:
    PipeFeeder(const std::string &path, Bytes bytes) : bytes_(std::move(bytes))
    {
        mkfifo(path.c_str(), 0600);
        fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        thread_ = std::thread([this] { feed(); });
    }
    ~PipeFeeder()
    {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    void feed()
    {
        size_t done = 0;
        while (!stop_ && done < bytes_.size()) {
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = write(fd_, bytes_.data() + done, bytes_.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (errno != EAGAIN && errno != EINTR)
                break;
        }
        // All written: the reader sees the end of the file once it has drained the pipe.
        close(fd_);
        fd_ = -1;
    }
    Bytes bytes_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct LimitCase {
    const char *name;
    CASE_NAMED(LimitCase)
    bool pipe;
    size_t size;
    bool programmed;  // else refused before the flash is unlocked
};

class AddressLimit : public Romwrite, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(AddressLimit, NeverSendsABlockBeyondTheLastAddress)
{
    const LimitCase &c = GetParam();
    Bytes payload = seeded(c.size, 5);
    std::unique_ptr<PipeFeeder> feeder;
    std::string image;
    if (c.pipe) {
        image = dir_.file("fw.fifo");
        Bytes file = vdev::make_image(payload);
        feeder = std::make_unique<PipeFeeder>(image, file);
        ASSERT_TRUE(feeder->ok());
    } else {
        image = write_image("fw.bin", payload);
    }
    PtySession &s = start("device flash=empty\n", {image});
    EXPECT_SCREEN(s, kDisconnect, 20000);
    if (!c.programmed) {
        // A pipe's size is known only once it has been read: all of it is read before the
        // device is asked anything, and an image too large leaves the device untouched.
        expect_clean_exit();
        EXPECT_NE(s.plain().find(default_identity() + kPayloadTooLargeRead + kDisconnect),
                  std::string::npos)
            << s.plain();
        EXPECT_TRUE(log_matching("frame ").empty()) << "no frame";
        return;
    }
    ASSERT_TRUE(s.send("x"));
    expect_clean_exit();

    std::vector<Block> sent = blocks();
    ASSERT_EQ(sent.size(), 1041u);
    for (size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(sent[i].address, 63 * i) << "block " << i;
    EXPECT_EQ(sent.back().address, 0xFFF0u);
    Bytes stored = flash();
    ASSERT_EQ(stored.size(), kPayloadMax);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), payload.begin()))
        << "the flash holds the payload";

    // A payload of whole chunks ends with a read that finds nothing, which gets its dot too.
    std::string text = s.plain();
    EXPECT_NE(text.find(kProgrammingStart + dots(kPayloadMax) + kProgrammed + kChecking +
                        kWrongCrcBox + new_version_box(version_text(payload_version(payload))) +
                        kDisconnect),
              std::string::npos)
        << s.pending();
}

INSTANTIATE_TEST_SUITE_P(Sizes, AddressLimit,
                         ::testing::Values(LimitCase{"FileAtTheLimit", false, kPayloadMax, true},
                                           LimitCase{"PipeAtTheLimit", true, kPayloadMax, true},
                                           LimitCase{"PipeOneByteBeyond", true, kPayloadMax + 1,
                                                     false}),
                         CaseName());

}  // namespace
}  // namespace e2e
