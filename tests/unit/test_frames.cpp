// The frames the link builds, byte for byte, against frames worked out by hand from the protocol.
#include "boot_protocol.h"
#include "boot_copy_add.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes repeat(size_t count, uint8_t value)
{
    return Bytes(count, value);
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::string hex_dump(const uint8_t *bytes, size_t count)
{
    std::string out;
    char cell[4];
    for (size_t i = 0; i < count; i++) {
        std::snprintf(cell, sizeof cell, "%02X ", bytes[i]);
        out += cell;
    }
    return out;
}

// The first difference between the built report and the expected frame followed by zeros up to
// the end of the report, or an empty string when they match.
std::string first_difference(const uint8_t *report, const Bytes &frame)
{
    for (size_t i = 0; i < BOOT_REPORT_SIZE; i++) {
        uint8_t want = i < frame.size() ? frame[i] : 0;
        if (report[i] != want) {
            size_t from = i < 8 ? 0 : i - 8;
            char where[96];
            std::snprintf(where, sizeof where, "offset %zu: got %02X, want %02X; around it: ", i,
                          report[i], want);
            return where + hex_dump(report + from, 16);
        }
    }
    return "";
}

const Bytes kUnlockCode = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                           0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

uint8_t unlock_checksum()
{
    unsigned sum = 0;
    for (uint8_t k : kUnlockCode)
        sum += k;
    return (uint8_t)(0x6F - sum);
}

struct FrameCase {
    const char *name;
    bool block;
    uint8_t direction;
    uint8_t reg;
    Bytes data;
    uint16_t address;
    Bytes expected;
};

std::vector<FrameCase> worked_frames()
{
    return {
        {"read bootloader version",
         false,
         BOOT_DIR_READ,
         BOOT_REG_BOOTLOADER_VERSION,
         repeat(2, 0),
         0,
         {0x01, 0x7F, 0xA5, 0x01, 0x00, 0x02, 0x00, 0xFC, 0xFF}},
        {"read firmware version",
         false,
         BOOT_DIR_READ,
         BOOT_REG_FIRMWARE_VERSION,
         repeat(2, 0),
         0,
         {0x01, 0x7F, 0xA5, 0x01, 0x02, 0x02, 0x00, 0xFA, 0xFF}},
        {"CRC trigger and presence probe",
         false,
         BOOT_DIR_WRITE,
         BOOT_REG_CRC,
         {},
         0,
         {0x01, 0x7F, 0xA5, 0x00, 0x82, 0x00, 0x00, 0x7D, 0xFF}},
        {"read CRC verdict",
         false,
         BOOT_DIR_READ,
         BOOT_REG_CRC,
         repeat(1, 0),
         0,
         {0x01, 0x7F, 0xA5, 0x01, 0x82, 0x01, 0x00, 0x7B, 0xFF}},
        {"read unlock status",
         false,
         BOOT_DIR_READ,
         BOOT_REG_UNLOCK,
         repeat(1, 0),
         0,
         {0x01, 0x7F, 0xA5, 0x01, 0x80, 0x01, 0x00, 0x7D, 0xFF}},
        {"unlock write", false, BOOT_DIR_WRITE, BOOT_REG_UNLOCK, kUnlockCode, 0,
         concat(
             {{0x01, 0x7F, 0xA5, 0x00, 0x80, 0x10, 0x00}, kUnlockCode, {unlock_checksum(), 0xFF}})},
        {"first block, 64 zeros at address 0", true, BOOT_DIR_WRITE, BOOT_REG_FLASH_DATA,
         repeat(64, 0x00), 0,
         concat({{0x02, 0x7F, 0xA5, 0x00, 0x81, 0x42, 0x00, 0x00, 0x00},
                 repeat(64, 0x00),
                 {0x3C, 0xFF}})},
        {"64 bytes of 0xFF at address 63", true, BOOT_DIR_WRITE, BOOT_REG_FLASH_DATA,
         repeat(64, 0xFF), 63,
         concat({{0x02, 0x7F, 0xA5, 0x00, 0x81, 0x42, 0x00, 0x3F, 0x00},
                 repeat(64, 0xFF),
                 {0x3D, 0xFF}})},
        {"full block of zeros at address 0", true, BOOT_DIR_WRITE, BOOT_REG_FLASH_DATA,
         repeat(4032, 0x00), 0,
         concat({{0x02, 0x7F, 0xA5, 0x00, 0x81, 0xC2, 0x0F, 0x00, 0x00},
                 repeat(4032, 0x00),
                 {0xAD, 0xFF}})},
    };
}

// A read request is built from the number of bytes requested; the data pointer is not used.
size_t build(const FrameCase &c, uint8_t *report)
{
    if (c.block)
        return boot_build_block(report, c.reg, c.data.data(), c.data.size(), c.address);
    return boot_build_command(report, c.direction, c.reg,
                              c.direction == BOOT_DIR_WRITE ? c.data.data() : nullptr,
                              c.data.size());
}

std::vector<boot_copy_add> copy_add_variants()
{
    boot_copy_add variants[BOOT_COPY_ADD_VARIANTS_MAX];
    size_t n = boot_copy_add_variants(variants);
    return std::vector<boot_copy_add>(variants, variants + n);
}

TEST(Frame, MatchesWorkedFramesByteForByte)
{
    for (const FrameCase &c : worked_frames()) {
        SCOPED_TRACE(c.name);
        uint8_t report[BOOT_REPORT_SIZE];
        memset(report, 0xAA, sizeof report);  // whatever is not written must come out zero
        EXPECT_EQ(build(c, report), c.expected.size());
        EXPECT_EQ(first_difference(report, c.expected), "");
        // Every variant this processor has of taking in a block's data gives the same frame.
        for (const boot_copy_add &variant :
             c.block ? copy_add_variants() : std::vector<boot_copy_add>{}) {
            SCOPED_TRACE(variant.name);
            memset(report, 0xAA, sizeof report);
            EXPECT_EQ(boot_build_block_using(variant.run, report, c.reg, c.data.data(),
                                             c.data.size(), c.address),
                      c.expected.size());
            EXPECT_EQ(first_difference(report, c.expected), "");
        }
    }
}

// The data of a frame is copied and added up in vector lanes, with a tail of single bytes: every
// variant, every length with the buffers off any alignment the lanes might favour, and every offset
// of either buffer within a vector, must copy exactly the bytes it was given, write nothing beside
// them, and add them up as one by one.
TEST(Frame, EveryWayCopiesAndAddsUpEveryLength)
{
    const size_t margin = 64;
    std::vector<uint8_t> from(BOOT_REPORT_SIZE + 2 * margin), to(from.size());
    for (size_t i = 0; i < from.size(); i++)
        from[i] = (uint8_t)(i * 131 + 7);
    struct Placement {
        size_t from_offset, to_offset, length;
    };
    std::vector<Placement> placements;
    for (size_t len = 0; len <= BOOT_REPORT_SIZE; len++)
        placements.push_back({1, 3, len});
    for (size_t from_offset = 0; from_offset < 32; from_offset++)
        for (size_t to_offset = 0; to_offset < 32; to_offset++)
            for (size_t len : {size_t(15), size_t(64), size_t(127), size_t(BOOT_BLOCK_DATA_MAX)})
                placements.push_back({from_offset, to_offset, len});
    for (const boot_copy_add &variant : copy_add_variants()) {
        SCOPED_TRACE(variant.name);
        size_t faults = 0;
        for (const Placement &p : placements) {
            std::fill(to.begin(), to.end(), 0xAA);
            const uint8_t *src = from.data() + margin + p.from_offset;
            uint8_t *dst = to.data() + margin + p.to_offset;
            uint8_t want = 0;
            for (size_t i = 0; i < p.length; i++)
                want = (uint8_t)(want + src[i]);
            uint8_t got = variant.run(dst, src, p.length);
            bool copied = memcmp(dst, src, p.length) == 0;
            auto untouched = [](const uint8_t *b, const uint8_t *e) {
                return std::all_of(b, e, [](uint8_t x) { return x == 0xAA; });
            };
            bool beside =
                !untouched(to.data(), dst) || !untouched(dst + p.length, to.data() + to.size());
            if (got != want || !copied || beside) {
                ADD_FAILURE() << "length " << p.length << ", source offset " << p.from_offset
                              << ", destination offset " << p.to_offset << ": sum " << int(got)
                              << " (want " << int(want) << ")" << (copied ? "" : ", bad copy")
                              << (beside ? ", wrote beside the destination" : "");
                if (++faults == 5)
                    break;
            }
        }
    }
}

// The bytes from the direction byte through the checksum, added up modulo 256.
unsigned covered_sum(const FrameCase &c)
{
    uint8_t report[BOOT_REPORT_SIZE];
    size_t length = build(c, report);
    unsigned sum = 0;
    for (size_t i = BOOT_OFFSET_DIRECTION; i < length - 1; i++)
        sum += report[i];
    return sum % 256;
}

TEST(Frame, CoveredBytesAddUpToFF)
{
    for (const FrameCase &c : worked_frames()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(covered_sum(c), 0xFFu);
    }
    // The checksum is added up many bytes at a time: every length, whatever its remainder, with
    // bytes that differ from one position to the next, must come out as added one by one.
    for (size_t len = 0; len <= BOOT_BLOCK_DATA_MAX; len++) {
        SCOPED_TRACE("data length " + std::to_string(len));
        Bytes data(len);
        for (size_t i = 0; i < len; i++)
            data[i] = (uint8_t)(i * 131 + len * 7 + 1);
        EXPECT_EQ(
            covered_sum({"block", true, BOOT_DIR_WRITE, BOOT_REG_FLASH_DATA, data, 0x1234, {}}),
            0xFFu);
        if (len <= BOOT_COMMAND_DATA_MAX) {
            EXPECT_EQ(covered_sum({"command", false, BOOT_DIR_WRITE, 0x80, data, 0, {}}), 0xFFu);
        }
    }
}

TEST(Frame, ChecksumFollowsLengthAndData)
{
    uint8_t data[3] = {0x10, 0x20, 0x30};
    uint8_t before[BOOT_REPORT_SIZE];
    uint8_t after[BOOT_REPORT_SIZE];
    boot_build_command(before, BOOT_DIR_WRITE, 0x80, data, 3);
    data[1]++;
    boot_build_command(after, BOOT_DIR_WRITE, 0x80, data, 3);
    EXPECT_EQ((uint8_t)(before[10] - 1),
              after[10]);  // one more in the data, one less in the checksum

    // The address bytes of a block are covered too.
    boot_build_block(before, BOOT_REG_FLASH_DATA, data, 0, 1);
    boot_build_block(after, BOOT_REG_FLASH_DATA, data, 0, 2);
    EXPECT_EQ((uint8_t)(before[9] - 1), after[9]);
}

TEST(Frame, RefusesDataThatDoesNotFit)
{
    static uint8_t data[BOOT_REPORT_SIZE];
    uint8_t report[BOOT_REPORT_SIZE];
    EXPECT_EQ(boot_build_command(report, BOOT_DIR_WRITE, 0x80, data, 256), 0u);
    EXPECT_EQ(boot_build_command(report, BOOT_DIR_WRITE, 0x80, data, 255), 255u + 9);
    EXPECT_EQ(boot_build_block(report, BOOT_REG_FLASH_DATA, data, 4033, 0), 0u);
    EXPECT_EQ(boot_build_block(report, BOOT_REG_FLASH_DATA, data, 4032, 0xFFFF), 4043u);
    EXPECT_EQ(report[7], 0xFF);
    EXPECT_EQ(report[8], 0xFF);
}

TEST(Frame, ParsesReplyHeader)
{
    struct Case {
        const char *name;
        Bytes report;
        uint8_t reg;
        uint16_t length;
        size_t carried;
    } cases[] = {
        {"word reply",
         {0x01, 0x7F, 0xA5, 0x01, 0x02, 0x02, 0x00, 0x34, 0x12, 0x00, 0xFF},
         0x02,
         2,
         4},
        {"long length field", {0x01, 0x7F, 0xA5, 0x01, 0x80, 0xFF, 0xFF}, 0x80, 0xFFFF, 0},
        {"too short for a header", {0x01, 0x7F, 0xA5, 0x01, 0x80, 0x01}, 0, 0, 0},
        {"empty", {}, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        boot_reply reply = boot_parse_reply(c.report.data(), c.report.size());
        EXPECT_EQ(reply.reg, c.reg);
        EXPECT_EQ(reply.length, c.length);
        EXPECT_EQ(reply.carried, c.carried);
    }
}

}  // namespace
