// The image's bytes as the program takes them: the header it accepts, the block frames a payload
// goes out in, and an image file whose reading fails part-way, which must not be programmed at
// all (the operator would ship a device with a truncated firmware).
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "case_table.h"
#include "firmware_image.h"
#include "image.h"
#include "images.h"
#include "outcome.h"
#include "screen_texts.h"

namespace {

constexpr size_t kHeader = vdev::kImageHeaderSize;

// Runs `body` with stdout going to a temporary file and returns what it printed.
template <typename F> std::string capture_stdout(F body)
{
    fflush(stdout);
    FILE *sink = tmpfile();
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(sink), STDOUT_FILENO);
    body();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    rewind(sink);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, sink)) > 0)
        text.append(buf, n);
    fclose(sink);
    return text;
}

struct HeaderCase {
    const char *name;
    CASE_NAMED(HeaderCase)
    size_t size;     // bytes of the file
    uint8_t marker;  // byte 0
    bool accepted;
};

class Header : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Header, IsAcceptedWithMarkerOneAndAllItsBytes)
{
    const HeaderCase &c = GetParam();
    std::vector<uint8_t> file(c.size, 0xA5);
    if (c.size > 0)
        file[0] = c.marker;
    const uint8_t *unlock_code = nullptr;
    int payload_at = image_parse_header(file.data(), file.size(), &unlock_code);
    if (!c.accepted) {
        EXPECT_EQ(payload_at, -1);
        EXPECT_EQ(unlock_code, nullptr);
        return;
    }
    EXPECT_EQ(payload_at, static_cast<int>(vdev::kImageHeaderSize));
    EXPECT_EQ(unlock_code, file.data() + vdev::kImageUnlockOffset);
}

INSTANTIATE_TEST_SUITE_P(Images, Header,
                         ::testing::Values(HeaderCase{"Empty", 0, 0, false},
                                           HeaderCase{"OneByte", 1, 1, false},
                                           HeaderCase{"OneByteShort", kHeader - 1, 1, false},
                                           HeaderCase{"HeaderAlone", kHeader, 1, true},
                                           HeaderCase{"WithPayload", kHeader + 4000, 1, true},
                                           HeaderCase{"MarkerZero", kHeader, 0, false},
                                           HeaderCase{"MarkerTwo", kHeader + 4000, 2, false}),
                         testkit::CaseName());

// A chunk as the plan gives it, at its place among the payload's chunks.
struct PlannedChunk {
    size_t index;
    size_t offset, data_len, wire_len, padding, block_address;
};

struct PlanCase {
    const char *name;
    CASE_NAMED(PlanCase)
    size_t payload_len;
    size_t dots;                       // chunks in all, the empty last one included
    std::vector<PlannedChunk> chunks;  // the ones worth naming
};

class Plan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plan, SendsThePayloadInFullChunksAndOneLastShortOne)
{
    const PlanCase &c = GetParam();
    ASSERT_EQ(image_chunk_count(c.payload_len), c.dots);
    for (const PlannedChunk &want : c.chunks) {
        image_chunk got = image_chunk_at(c.payload_len, want.index);
        SCOPED_TRACE("chunk " + std::to_string(want.index));
        EXPECT_EQ(got.offset, want.offset);
        EXPECT_EQ(got.data_len, want.data_len);
        EXPECT_EQ(got.wire_len, want.wire_len);
        EXPECT_EQ(got.padding, want.padding);
        EXPECT_EQ(got.block_address, want.block_address);
    }
    // Every payload byte goes out once, in order: each chunk starts where the one before ended on
    // the wire. Only the last chunk is short on the wire, and every frame sent stays within the
    // addresses a block frame can carry.
    size_t carried = 0, next = 0;
    for (size_t i = 0; i < c.dots; i++) {
        image_chunk got = image_chunk_at(c.payload_len, i);
        ASSERT_EQ(got.offset, next) << "chunk " << i;
        ASSERT_EQ(got.block_address * 64, got.offset) << "chunk " << i;
        ASSERT_EQ(got.data_len + got.padding, got.wire_len) << "chunk " << i;
        ASSERT_EQ(got.wire_len < 4032, i + 1 == c.dots) << "chunk " << i;
        if (got.wire_len != 0) {
            ASSERT_LE(got.block_address, 0xFFFFu) << "chunk " << i;
        }
        carried += got.data_len;
        next += got.wire_len;
    }
    EXPECT_EQ(carried, c.payload_len);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, Plan,
    ::testing::Values(
        // The header alone: one dot, no frame.
        PlanCase{"Empty", 0, 1, {{0, 0, 0, 0, 0, 0}}},
        PlanCase{"OneByte", 1, 1, {{0, 0, 1, 64, 63, 0}}},
        // Rounds up to a full chunk, so an empty one follows.
        PlanCase{"FourThousand", 4000, 2, {{0, 0, 4000, 4032, 32, 0}, {1, 4032, 0, 0, 0, 63}}},
        PlanCase{"TwoWholeChunks",
                 8064,
                 3,
                 {{0, 0, 4032, 4032, 0, 0}, {1, 4032, 4032, 4032, 0, 63}, {2, 8064, 0, 0, 0, 126}}},
        PlanCase{"TenThousand",
                 10000,
                 3,
                 {{0, 0, 4032, 4032, 0, 0},
                  {1, 4032, 4032, 4032, 0, 63},
                  {2, 8064, 1936, 1984, 48, 126}}},
        PlanCase{"ShortestLastChunkOfAFullFrame", 3969, 2, {{0, 0, 3969, 4032, 63, 0}}},
        PlanCase{"LongestShortLastChunk", 3968, 1, {{0, 0, 3968, 3968, 0, 0}}},
        // The largest payload the device can address: 1,041 chunks, the last at block 65,520,
        // and the empty one after it, which would start beyond the 16-bit address.
        PlanCase{
            "Largest",
            testkit::kPayloadMax,
            1042,
            {{1040, 4193280, 4032, 4032, 0, 65520}, {1041, testkit::kPayloadMax, 0, 0, 0, 65583}}}),
    testkit::CaseName());

TEST(Plan, LargestPayloadIsTheLastAddressableChunkFull)
{
    EXPECT_EQ(IMAGE_PAYLOAD_MAX, static_cast<long long>(testkit::kPayloadMax));
}

struct ReadErrorCase {
    const char *name;
    CASE_NAMED(ReadErrorCase)
    size_t fail_after;  // bytes of the file readable before the error
    const char *message;
};

class ImageReadError : public ::testing::TestWithParam<ReadErrorCase> {};

// No file on a local disk fails on demand; a stream socket does: its peer gone with data unread
// makes the read after the bytes already there fail. The image is read whole before the device
// is touched, so an error anywhere in it ends the pass with nothing to program.
TEST_P(ImageReadError, EndsThePassBeforeTheDeviceIsTouched)
{
    const ReadErrorCase &c = GetParam();
    vdev::Bytes image = vdev::make_image(vdev::firmware_payload(0x0203, 3 * 4032 + 100));
    ASSERT_LE(c.fail_after, image.size());
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ASSERT_EQ(write(ends[0], "x", 1), 1) << "left unread by the peer that goes";
    ASSERT_EQ(write(ends[1], image.data(), c.fail_after), static_cast<ssize_t>(c.fail_after));
    close(ends[1]);

    auto buffer = std::make_unique<image_buffer>();
    struct image loaded = {};
    int outcome = PASS_OK;
    std::string text =
        capture_stdout([&] { outcome = load_image("socket", ends[0], buffer.get(), &loaded); });
    close(ends[0]);

    EXPECT_EQ(outcome, PASS_IMAGE_FAILED);
    EXPECT_EQ(text, c.message);
    EXPECT_EQ(loaded.size, c.fail_after);
}

INSTANTIATE_TEST_SUITE_P(
    ReadError, ImageReadError,
    ::testing::Values(
        ReadErrorCase{"OnTheFirstRead", 0, testkit::kHeaderRefused},
        ReadErrorCase{"InsideTheHeader", 100, testkit::kHeaderRefused},
        ReadErrorCase{"RightAfterTheHeader", kHeader, testkit::kImageUnreadable},
        ReadErrorCase{"InsideTheFirstChunk", kHeader + 100, testkit::kImageUnreadable},
        ReadErrorCase{"RightAfterAWholeChunk", kHeader + 4032, testkit::kImageUnreadable},
        ReadErrorCase{"InsideTheThirdChunk", kHeader + 2 * 4032 + 17, testkit::kImageUnreadable}),
    testkit::CaseName());

}  // namespace
