// The virtual device, as far as the other tests lean on it: its CRC verdict and version follow
// what really landed in the flash, it guards the flash with the unlock code, it catches malformed
// frames, and each scripted fault does what it says.
#include "boot.h"
#include "device_ids.h"
#include "firmware_image.h"
#include "image_plan.h"
#include "text_fields.h"
#include "vdev.h"
#include "world.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vdev::Bytes;

// Talks to a bare model with frames built by the link's own frame builders.
struct BareModel {
    // The one model every helper below drives, so unlock state, flash contents and the last CRC
    // verdict carry from one call to the next within a test; each test case builds its own
    // BareModel to start from an erased, locked device.
    vdev::BootloaderModel model;

    explicit BareModel(vdev::Config config = vdev::Config()) : model(std::move(config)) {}

    // Builds a whole BOOT_REPORT_SIZE frame and hands it straight to the model, with no hidapi in
    // between, and returns the model's replies; the list is empty when the model drops the frame
    // or answers nothing. A write's length field is the size of `data`, while a read carries
    // `len`, the number of bytes asked for, and no data.
    std::vector<Bytes> command(uint8_t dir, uint8_t reg, const Bytes &data = {}, size_t len = 0)
    {
        uint8_t r[BOOT_REPORT_SIZE];
        boot_build_command(r, dir, reg, data.data(), dir == BOOT_DIR_WRITE ? data.size() : len);
        return model.receive(r, sizeof r);
    }
    // The first data byte of the reply to a 1-byte read, or -1 without a reply.
    int read_byte(uint8_t reg)
    {
        // -1 can never be mistaken for a reply byte, which is always 0 to 255; index 7 is where
        // the data starts, after the report ID, the two start bytes, the direction, the echoed
        // register and the two-byte length.
        auto replies = command(BOOT_DIR_READ, reg, {}, 1);
        return replies.empty() ? -1 : replies[0][7];
    }
    uint16_t read_word(uint8_t reg)
    {
        // Little-endian: the bytes 0x00, 0x0A at offsets 7 and 8 give 0x0A00. The EXPECT records a
        // failure when the model answers with anything but one reply, and 0 is returned so the
        // test can go on.
        auto replies = command(BOOT_DIR_READ, reg, {}, 2);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? 0 : (uint16_t)(replies[0][7] | (replies[0][8] << 8));
    }
    void unlock(const vdev::UnlockCode &code = vdev::kDefaultUnlockCode)
    {
        // The model's answer is not read here; tests that care ask BOOT_REG_UNLOCK afterwards,
        // where 1 means unlocked and 0 locked.
        command(BOOT_DIR_WRITE, BOOT_REG_UNLOCK, Bytes(code.begin(), code.end()));
    }
    int verdict()
    {
        // A data-less write to the CRC register starts a check; the verdict is then the first byte
        // of a 1-byte read of the same register.
        command(BOOT_DIR_WRITE, BOOT_REG_CRC);
        return read_byte(BOOT_REG_CRC);
    }
    // Sends the program's chunk that starts at payload byte `offset` as the program does, its
    // padding included, but at block address `address`.
    void block(const Bytes &payload, size_t offset, uint16_t address)
    {
        // `offset` must be the first byte of a chunk, so dividing it by CHUNK_MAX gives the
        // chunk's index.
        image_chunk chunk = image_chunk_at(payload.size(), offset / CHUNK_MAX);
        // Zero-filled so the bytes between data_len and wire_len go out as zeros: a 100-byte
        // payload is sent as a 128-byte block, which is why programmed_extent reads 128 after it.
        uint8_t data[CHUNK_MAX] = {};
        std::memcpy(data, payload.data() + chunk.offset, chunk.data_len);
        uint8_t r[BOOT_REPORT_SIZE];
        boot_build_block(r, BOOT_REG_FLASH_DATA, data, chunk.wire_len, address);
        // The replies are dropped; what the model did with the block shows in its frames() record
        // and its flash.
        model.receive(r, sizeof r);
    }
};

// A 10000-byte payload goes out as chunks at offsets 0, 4032 and 8064 (addresses 0, 63, 126).
struct Send {
    size_t offset;
    // In 64-byte units, as the chunk offsets show: 4032 / 64 = 63 and 8064 / 64 = 126.
    uint16_t address;
};
const std::vector<Send> kInOrder = {{0, 0}, {4032, 63}, {8064, 126}};

struct VerdictCase {
    const char *name;
    Bytes payload;
    std::vector<Send> sends;
    // The bit is flipped in the copy sent, so the payload in the case table stays as it was.
    int corrupt_at;  // payload offset flipped on the wire, -1 for none
    int verdict;
};

TEST(Vdev, CrcVerdictFollowsTheFlashContents)
{
    // Every case but the last three sends this same 10000-byte payload, so a 0 there comes only
    // from how the blocks were sent or what was flipped.
    const Bytes good = vdev::firmware_payload(0x0102, 10000, 7);
    const VerdictCase cases[] = {
        {"whole image in order", good, kInOrder, -1, 1},
        {"whole image out of order", good, {{8064, 126}, {0, 0}, {4032, 63}}, -1, 1},
        {"middle block lost", good, {{0, 0}, {8064, 126}}, -1, 0},
        {"last block lost", good, {{0, 0}, {4032, 63}}, -1, 0},
        {"block repeated", good, {{0, 0}, {4032, 63}, {4032, 63}, {8064, 126}}, -1, 0},
        {"block one unit off", good, {{0, 0}, {4032, 64}, {8064, 126}}, -1, 0},
        {"byte corrupted", good, kInOrder, 5000, 0},
        {"descriptor corrupted", good, kInOrder, 9, 0},
        {"descriptor with a wrong CRC", vdev::firmware_payload(0x0102, 10000, 7, true), kInOrder,
         -1, 0},
        {"payload without a descriptor", vdev::seeded_bytes(10000, 7), kInOrder, -1, 0},
        {"1-byte payload", Bytes{0x56}, {{0, 0}}, -1, 0},
    };
    for (const VerdictCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case, so no flash content or verdict leaks from one case into the
        // next.
        BareModel b;
        b.unlock();
        // Without the unlock every block is refused and each verdict would read 0, hiding whether
        // the model judged the contents; ASSERT ends the test instead of checking verdicts that
        // mean nothing.
        ASSERT_EQ(b.read_byte(BOOT_REG_UNLOCK), 1);
        Bytes wire = c.payload;
        if (c.corrupt_at >= 0)
            wire[(size_t)c.corrupt_at] ^= 0x01;
        for (const Send &s : c.sends)
            b.block(wire, s.offset, s.address);
        // The out-of-order case gives 1, so the verdict is taken from the flash contents and not
        // from the order the blocks arrived in; moving the middle block to address 64 puts it 64
        // bytes later and gives 0.
        EXPECT_EQ(b.verdict(), c.verdict);
    }
}

TEST(Vdev, VerdictIsOnlyGivenAfterACheck)
{
    vdev::Config config;
    config.initial_flash = vdev::firmware_payload(0x0102, 5000);
    BareModel b(config);
    // The flash already holds a good image here, so a 0 means that no check has run, not that the
    // image is bad.
    EXPECT_EQ(b.read_byte(BOOT_REG_CRC), 0) << "no check has run yet";
    EXPECT_EQ(b.verdict(), 1);
    b.unlock();
    EXPECT_EQ(b.read_byte(BOOT_REG_CRC), 0) << "unlocking erased the flash and the old verdict";
    EXPECT_EQ(b.verdict(), 0);
}

TEST(Vdev, FirmwareVersionComesFromTheProgrammedImage)
{
    BareModel b;
    // The two values a fresh model with the default Config gives before anything is programmed.
    EXPECT_EQ(b.read_word(BOOT_REG_BOOTLOADER_VERSION), 0x0103);
    EXPECT_EQ(b.read_word(BOOT_REG_FIRMWARE_VERSION), 0xFFFF);
    b.unlock();
    const Bytes payload = vdev::firmware_payload(0x0A00, 100);
    b.block(payload, 0, 0);
    EXPECT_EQ(b.read_word(BOOT_REG_FIRMWARE_VERSION), 0x0A00);
    EXPECT_EQ(b.model.programmed_extent(), 128u);

    vdev::Config preloaded;
    preloaded.initial_flash = vdev::firmware_payload(0x0203, 4096);
    // Preloaded flash is read without any unlock or block, so the version comes from flash
    // contents however they got there.
    EXPECT_EQ(BareModel(preloaded).read_word(BOOT_REG_FIRMWARE_VERSION), 0x0203);
}

TEST(Vdev, FlashStaysShutWithoutTheRightCode)
{
    vdev::Config config;
    config.initial_flash = vdev::firmware_payload(0x0102, 4096);
    BareModel b(config);
    vdev::UnlockCode wrong = vdev::kDefaultUnlockCode;
    // The wrong code differs from the right one only in the top bit of its last byte, so the model
    // must compare all 16 bytes.
    wrong[15] ^= 0x80;
    b.unlock(wrong);
    EXPECT_EQ(b.read_byte(BOOT_REG_UNLOCK), 0);
    b.block(vdev::seeded_bytes(64, 3), 0, 0);
    // back() is the block's own frame record, since the block is the last frame sent.
    EXPECT_EQ(b.model.frames().back().outcome, "refused-locked");
    EXPECT_EQ(b.read_word(BOOT_REG_FIRMWARE_VERSION), 0x0102) << "a wrong code erases nothing";
    EXPECT_EQ(b.verdict(), 1);

    b.unlock();
    EXPECT_EQ(b.read_byte(BOOT_REG_UNLOCK), 1);
    // A wrong code sent while unlocked locks the flash again rather than being ignored.
    b.unlock(wrong);
    EXPECT_EQ(b.read_byte(BOOT_REG_UNLOCK), 0) << "a wrong code locks again";
}

struct FrameCase {
    const char *name;
    // Changes a well-formed read request just enough to break one rule of the frame format.
    std::function<void(Bytes &)> spoil;
    std::string violation;  // start of the recorded violation
};

TEST(Vdev, MalformedFramesAreRecordedAndDropped)
{
    // Spoils a read request for the bootloader version; the spoiled frame must get no reply.
    auto set_checksum = [](Bytes &r, size_t at) {
        // Sums bytes 3 up to `at` modulo 256 and stores 0xFF minus the sum at `at`: for bytes
        // summing to 0x84 the checksum is 0x7B. For the read request, bytes 3 to 6 are the
        // direction, register and length field, and the checksum sits at 7.
        uint8_t sum = 0;
        for (size_t i = 3; i < at; i++)
            sum = (uint8_t)(sum + r[i]);
        r[at] = (uint8_t)(0xFF - sum);
    };
    const FrameCase cases[] = {
        {"checksum off by one", [](Bytes &r) { r[7]++; }, "checksum"},
        {"stray byte in the padding", [](Bytes &r) { r[4000] = 1; }, "padding:4000"},
        {"end mark missing", [](Bytes &r) { r[8] = 0; }, "end-mark"},
        {"one byte short", [](Bytes &r) { r.pop_back(); }, "size:4095"},
        {"report ID 3", [](Bytes &r) { r[0] = 3; }, "report-id"},
        {"start bytes", [](Bytes &r) { r[2] = 0xA6; }, "start-bytes"},
        {"direction 2",
         [&](Bytes &r) {
             // The checksum is set again after the direction is changed, so the direction is the
             // only rule broken and the recorded violation must name it.
             r[3] = 2;
             set_checksum(r, 7);
         },
         "direction"},
        {"block with 65 data bytes",
         [&](Bytes &r) {
             // Turns the request into a block frame; its length field of 67 is recorded as 65 data
             // bytes, one more than a block may carry.
             r[0] = 2;
             r[3] = 0;
             r[4] = BOOT_REG_FLASH_DATA;
             r[5] = 67;
             r[8] = 0;
         },
         "block-length:65"},
        {"empty block",
         [&](Bytes &r) {
             r[0] = 2;
             r[3] = 0;
             r[4] = BOOT_REG_FLASH_DATA;
             // A length field of 2 is recorded as an empty block, so the field counts two bytes
             // beyond the data.
             r[5] = 2;
             r[7] = r[8] = 0;
         },
         "empty-block"},
        {"block to the unlock register",
         [&](Bytes &r) {
             // A well-formed block, but addressed to a register that is not BOOT_REG_FLASH_DATA.
             std::fill(r.begin(), r.end(), 0);
             uint8_t data[64] = {};
             boot_build_block(r.data(), BOOT_REG_UNLOCK, data, 64, 0);
         },
         "block-register"},
    };
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(c.name);
        BareModel b;
        // Zero-filled, so the padding is clean and only `spoil` breaks the frame.
        Bytes r(BOOT_REPORT_SIZE);
        boot_build_command(r.data(), BOOT_DIR_READ, BOOT_REG_BOOTLOADER_VERSION, nullptr, 2);
        c.spoil(r);
        EXPECT_TRUE(b.model.receive(r.data(), r.size()).empty());
        ASSERT_EQ(b.model.frames().size(), 1u);
        // rfind with position 0 is a prefix test: the violation must begin with the expected text,
        // as in "padding:4000".
        EXPECT_EQ(b.model.frames()[0].violation.rfind(c.violation, 0), 0u)
            << "recorded: " << b.model.frames()[0].violation;
        // One malformed frame counts once, however many rules it breaks.
        EXPECT_EQ(b.model.counters().violations, 1u);
    }
}

TEST(Vdev, BlockPastTheEndOfTheFlashStoresNothing)
{
    vdev::Config small;
    small.flash_size = 4096;
    BareModel b(small);
    b.unlock();
    // Address 63 starts at byte 4032, and the 128 bytes would run to 4160, past the 4096-byte
    // flash: the whole block is dropped, including the 64 bytes that would have fit.
    b.block(vdev::seeded_bytes(128, 1), 0, 63);
    EXPECT_EQ(b.model.frames().back().violation, "beyond-flash-end");
    EXPECT_EQ(b.model.programmed_extent(), 0u);
}

TEST(Vdev, FlashHoldsOnlyThePagesWrittenSinceTheLastErase)
{
    BareModel b;
    // The model keeps only the pages that have been written, so a fresh flash holds no bytes
    // however large it reads.
    EXPECT_EQ(b.model.flash_bytes_held(), 0u) << "an erased 4 MiB flash";
    b.unlock();
    // The highest address the protocol can carry, and a block across a page boundary.
    const Bytes top = vdev::seeded_bytes(4032, 5), across = vdev::seeded_bytes(128, 6);
    // Address 0xFFFF puts the block at byte 0xFFFF * 64; the second block at address 63 covers
    // bytes 4032 to 4159, across the page boundary at 4096.
    b.block(top, 0, 0xFFFF);
    b.block(across, 0, 4096 / 64 - 1);
    // Two blocks touch at most four pages, two each, so anything more held means the model stores
    // more than the pages written.
    EXPECT_LE(b.model.flash_bytes_held(), 4 * vdev::kFlashPage);
    EXPECT_EQ(b.model.flash(0xFFFF * 64), top);
    EXPECT_EQ(b.model.flash(4096 - 64, 128), across);
    // Bytes 4160 to 4223 follow the crossing block directly; in a page that was written, they must
    // still read as erased.
    EXPECT_EQ(b.model.flash(4096 + 64, 64), Bytes(64, 0xFF)) << "written pages stay erased around";
    EXPECT_EQ(b.model.flash(8192, 64), Bytes(64, 0xFF)) << "pages never written read erased";
    // The full flash reads at its whole size, with the pages never written filled in as 0xFF.
    EXPECT_EQ(b.model.flash().size(), vdev::kFlashMax);
    EXPECT_EQ(b.model.programmed_extent(), vdev::kFlashMax);

    b.unlock();
    // The second unlock erases the flash again and gives back every page it held.
    EXPECT_EQ(b.model.flash_bytes_held(), 0u) << "an erase gives every page back";
    EXPECT_EQ(b.model.flash(0xFFFF * 64), Bytes(4032, 0xFF));
}

// --- The backend, driven through hidapi the way the program drives it. ---

hid_device *open_primary()
{
    hid_device *d = hid_open(DEVICE_ID_PRIMARY.vendor, DEVICE_ID_PRIMARY.product, nullptr);
    // Non-blocking, as the program opens it, so a read that finds no report returns at once
    // instead of waiting.
    if (d)
        hid_set_nonblocking(d, 1);
    return d;
}

bool logged(const std::string &needle)
{
    for (const std::string &line : vdev::log_lines())
        if (line.find(needle) != std::string::npos)
            return true;
    return false;
}

// The time of the first log line that starts with `start`, in ms since the backend started; -1
// when there is none.
long long logged_ms(const std::string &start)
{
    for (const std::string &line : vdev::log_lines()) {
        // rfind takes the last " t=" in the line; stoll then reads the digits after it and stops
        // at the first byte that is not a digit.
        size_t at = line.rfind(" t=");
        if (line.rfind(start, 0) == 0 && at != std::string::npos)
            return std::stoll(line.substr(at + 3));
    }
    return -1;
}

struct FaultCase {
    const char *name;
    const char *scenario;
    std::function<void(hid_device *)> check;  // given the opened first device, or null
    const char *log;                          // a line part the fault leaves in the log
};

int read_word(hid_device *d, uint8_t reg, uint16_t *v = nullptr)
{
    uint16_t dummy = 0;
    return boot_read_word(d, reg, v ? v : &dummy);
}

int read_byte(hid_device *d, uint8_t reg)
{
    uint8_t b = 0xAA;
    int got = boot_read_register(d, reg, &b, 1);
    // Maps a failed read below -99 so it never meets a byte value: 0 bytes taken gives -100, and a
    // transport error of -1 gives -101.
    return got < 1 ? -100 + got : b;
}

int probe(hid_device *d)
{
    // The same data-less write to the CRC register that starts a check; it returns 4096, a whole
    // report, or -1.
    return boot_write_register(d, BOOT_REG_CRC, nullptr, 0);
}

int unlock(hid_device *d)
{
    return boot_write_register(d, BOOT_REG_UNLOCK, vdev::kDefaultUnlockCode.data(), 16);
}

int block(hid_device *d, uint16_t address)
{
    // 64 zero bytes, the smallest block the cases send; programmed_extent grows by 64 for each
    // block stored.
    uint8_t data[64] = {};
    return boot_write_block(d, BOOT_REG_FLASH_DATA, data, 64, address);
}

TEST(VdevFaults, EachFaultFiresWhenAsked)
{
    const FaultCase cases[] = {
        {"no reply from one register", "device\nfault no-reply reg=0x00\n",
         [](hid_device *d) {
             // The fault is tied to register 0x00 only, so register 0x02 still answers with its
             // two bytes.
             EXPECT_EQ(read_word(d, 0x00), 0);
             EXPECT_EQ(read_word(d, 0x02), 2);
         },
         "fault dev=1 kind=no-reply reg=0x00"},
        {"no reply to the second request only", "device\nfault no-reply at=2\n",
         [](hid_device *d) {
             EXPECT_EQ(read_word(d, 0x00), 2);
             EXPECT_EQ(read_word(d, 0x02), 0);
             // at= fires once, on the second request alone; the third request is answered again.
             EXPECT_EQ(read_word(d, 0x02), 2);
         },
         "request=2"},
        {"no reply from the second request on", "device\nfault no-reply from=2\n",
         [](hid_device *d) {
             EXPECT_EQ(read_word(d, 0x00), 2);
             EXPECT_EQ(read_word(d, 0x02), 0);
             // from= fires on every request from the second on, whatever its register.
             EXPECT_EQ(read_word(d, 0x00), 0);
         },
         "kind=no-reply"},
        {"wrong echo", "device\nfault wrong-echo reg=0x82\n",
         [](hid_device *d) {
             probe(d);
             // -100 means the reply was read but no byte was taken from it, since its echo names
             // another register.
             EXPECT_EQ(read_byte(d, 0x82), -100);
         },
         "kind=wrong-echo"},
        {"length field 5 to a 1-byte read",
         "device flash=firmware:0x0102\nfault length reg=0x82 value=5\n",
         [](hid_device *d) {
             probe(d);
             // A length field larger than the request still yields the one byte asked for.
             EXPECT_EQ(read_byte(d, 0x82), 1);
         },
         "kind=length"},
        {"length field 0xFFFF to a word read", "device\nfault length reg=0x00 value=0xFFFF\n",
         [](hid_device *d) { EXPECT_EQ(read_word(d, 0x00), 0); }, "kind=length"},
        {"length field 0", "device\nfault length value=0\n",
         [](hid_device *d) { EXPECT_EQ(read_byte(d, 0x80), -100); }, "kind=length"},
        {"unlock answered 0", "device\nfault reply-byte reg=0x80 value=0\n",
         [](hid_device *d) {
             unlock(d);
             EXPECT_EQ(read_byte(d, 0x80), 0);
             EXPECT_TRUE(vdev::model(1)->unlocked()) << "only the answer lies";
         },
         "kind=reply-byte"},
        {"CRC answered 0", "device flash=firmware:0x0102\nfault reply-byte reg=0x82 value=0\n",
         [](hid_device *d) {
             probe(d);
             EXPECT_EQ(read_byte(d, 0x82), 0);
         },
         "kind=reply-byte"},
        {"two stale reports before the answer", "device\nfault stale value=2 at=1\n",
         [](hid_device *d) {
             uint16_t v = 0;
             EXPECT_EQ(read_word(d, 0x00, &v), 2);
             // The first report read after the request is one of the two stale ones, and the link
             // keeps it, so the value comes from that report and not from the real answer.
             EXPECT_EQ(v, 0xEEEE) << "the link takes the first report it gets";
             // The second stale report and the real answer stay queued, unread.
             EXPECT_EQ(vdev::pending_input(1), 2u);
         },
         "kind=stale"},
        {"short report", "device\nfault short value=5\n",
         [](hid_device *d) { EXPECT_EQ(read_word(d, 0x00), 0); }, "kind=short"},
        {"hid_write fails at the second write", "device\nfault write-fail at=2\n",
         [](hid_device *d) {
             EXPECT_EQ(probe(d), 4096);
             // Only the second write fails; the third goes through again.
             EXPECT_EQ(probe(d), -1);
             EXPECT_EQ(probe(d), 4096);
         },
         "kind=write-fail count=2"},
        {"hid_write fails on the unlock write", "device\nfault write-fail reg=0x80\n",
         [](hid_device *d) {
             EXPECT_EQ(probe(d), 4096);
             EXPECT_EQ(unlock(d), -1);
         },
         "kind=write-fail"},
        {"hid_write fails at the second block", "device\nfault block-fail at=2\n",
         [](hid_device *d) {
             EXPECT_EQ(unlock(d), 4096);
             EXPECT_EQ(block(d, 0), 4096);
             EXPECT_EQ(block(d, 1), -1);
             // The first block is stored and the failed second one is not: 64 bytes programmed.
             EXPECT_EQ(vdev::model(1)->programmed_extent(), 64u);
         },
         "kind=block-fail"},
        {"hid_read fails", "device\nfault read-fail at=3\n",
         [](hid_device *d) {
             EXPECT_EQ(read_word(d, 0x00), 2);
             EXPECT_EQ(read_word(d, 0x00), 2);
             // Each word read here takes one hidapi read, so the third read call is the third
             // request's.
             EXPECT_EQ(read_word(d, 0x00), -1);
         },
         "kind=read-fail count=3"},
        {"unplugged after two probes", "device unplug-probes=2\n",
         [](hid_device *d) {
             EXPECT_EQ(probe(d), 4096);
             EXPECT_EQ(probe(d), 4096);
             EXPECT_EQ(probe(d), -1);
             uint8_t buf[BOOT_REPORT_SIZE];
             // Once the device has gone, a read on the same handle fails too, and a new open finds
             // nothing.
             EXPECT_EQ(hid_read(d, buf, sizeof buf), -1);
             EXPECT_EQ(open_primary(), nullptr);
         },
         "unplug dev=1 reason=probes"},
        {"unplugged after a block", "device unplug-blocks=1\n",
         [](hid_device *d) {
             unlock(d);
             EXPECT_EQ(block(d, 0), 4096);
             // unplug-blocks=1 lets one block through before the device goes.
             EXPECT_EQ(block(d, 1), -1);
         },
         "reason=blocks"},
        {"unplugged after a time", "device unplug-ms=5\n",
         [](hid_device *d) {
             // Probed until it has gone; by the device's own clock, not before its time.
             auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             // Polls every millisecond until the probe fails, for at most 10 seconds, so a device
             // that never leaves cannot hang the test.
             while (probe(d) == 4096 && std::chrono::steady_clock::now() < give_up)
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             EXPECT_EQ(probe(d), -1);
             // Both times come from the backend's own log, so the gap of at least 5 ms is measured
             // by the device's clock and not by the loop's.
             EXPECT_GE(logged_ms("unplug dev=1 ") - logged_ms("plug dev=1 "), 5);
         },
         "reason=time"},
        {"manufacturer and serial unreadable", "device fail=manufacturer,serial\n",
         [](hid_device *d) {
             wchar_t s[256] = L"x";
             EXPECT_EQ(hid_get_manufacturer_string(d, s, 255), -1);
             EXPECT_EQ(hid_get_product_string(d, s, 255), 0);
             // A failed string query leaves the others working; the product string still matches
             // the default DevicePlan.
             EXPECT_EQ(std::wstring(s), vdev::DevicePlan().product);
             EXPECT_EQ(hid_get_serial_number_string(d, s, 255), -1);
         },
         "string=serial"},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // Each case loads its own scenario, and the checks below look at the device the scenario
        // numbers 1.
        ASSERT_TRUE(vdev::load_scenario_text(c.scenario, &error)) << error;
        hid_device *d = open_primary();
        ASSERT_NE(d, nullptr);
        c.check(d);
        hid_close(d);
        // Checked after the handle is closed, since the log line is all that shows the fault fired
        // as scripted rather than by chance.
        EXPECT_TRUE(logged(c.log)) << "no log line with '" << c.log << "'";
    }
    vdev::reset();
}

TEST(VdevFaults, DevicesComeAndGoAsTheScenarioSays)
{
    // Arrives only after two look-ups.
    ASSERT_TRUE(vdev::load_scenario_text("device arrive-opens=2\n"));
    // Both opens count as look-ups, the secondary identity's as well, so the third open is the one
    // that finds the board.
    EXPECT_EQ(hid_open(DEVICE_ID_PRIMARY.vendor, DEVICE_ID_PRIMARY.product, nullptr), nullptr);
    EXPECT_EQ(hid_open(DEVICE_ID_SECONDARY.vendor, DEVICE_ID_SECONDARY.product, nullptr), nullptr);
    hid_device *d = open_primary();
    ASSERT_NE(d, nullptr);
    hid_close(d);

    // Both identities at once: each open finds its own.
    ASSERT_TRUE(
        vdev::load_scenario_text("device id=secondary serial=S2\ndevice together serial=P1\n"));
    wchar_t s[256];
    // With "together" both boards are plugged at once, and each vendor and product pair opens its
    // own board.
    d = open_primary();
    ASSERT_NE(d, nullptr);
    hid_get_serial_number_string(d, s, 255);
    EXPECT_STREQ(s, L"P1");
    hid_close(d);
    d = hid_open(DEVICE_ID_SECONDARY.vendor, DEVICE_ID_SECONDARY.product, nullptr);
    ASSERT_NE(d, nullptr);
    hid_get_serial_number_string(d, s, 255);
    EXPECT_STREQ(s, L"S2");
    hid_close(d);

    // The same board back after unplugging: same number, flash kept, new faults.
    ASSERT_TRUE(vdev::load_scenario_text(
        "device flash=firmware:0x0105 unplug-probes=1\ndevice again\nfault no-reply reg=0x00\n"));
    // The first board leaves after its one probe; "again" brings the same board back, keeping its
    // flash and taking the new fault.
    d = open_primary();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(probe(d), 4096);
    hid_close(d);
    d = open_primary();
    ASSERT_NE(d, nullptr);
    uint16_t v = 0;
    EXPECT_EQ(read_word(d, 0x02, &v), 2);
    // The version comes from the flash kept across the unplug.
    EXPECT_EQ(v, 0x0105);
    EXPECT_EQ(read_word(d, 0x00), 0);
    // The board that came back keeps its number, so there is still only one device.
    EXPECT_EQ(vdev::devices().size(), 1u);
    hid_close(d);

    // A looping line hands out new boards with the next serial numbers.
    ASSERT_TRUE(vdev::load_scenario_text("device unplug-probes=1\nloop\n"));
    // Each board that loops in takes the next serial number and leaves after one probe, so its
    // second probe fails.
    for (const wchar_t *serial : {L"A00017", L"A00018", L"A00019"}) {
        d = open_primary();
        ASSERT_NE(d, nullptr);
        hid_get_serial_number_string(d, s, 255);
        EXPECT_STREQ(s, serial);
        EXPECT_EQ(probe(d), 4096);
        EXPECT_EQ(probe(d), -1);
        hid_close(d);
    }

    // Present but not ours to open.
    ASSERT_TRUE(vdev::load_scenario_text("device open-denied\n"));
    EXPECT_EQ(hid_open(DEVICE_ID_PRIMARY.vendor, DEVICE_ID_PRIMARY.product, nullptr), nullptr);
    std::wstring why = hid_error(nullptr);
    // hid_error with a null handle gives the last open's error, which names both the reason and
    // the node.
    EXPECT_NE(why.find(L"Permission denied"), std::wstring::npos);
    EXPECT_NE(why.find(L"/dev/hidraw0"), std::wstring::npos);
    hid_device_info *list = hid_enumerate(DEVICE_ID_PRIMARY.vendor, DEVICE_ID_PRIMARY.product);
    ASSERT_NE(list, nullptr);
    // A file named after the node in this world's own folder, which keeps claims apart from
    // those of other worlds: a program claims the device by locking it.
    std::string path = list->path;
    EXPECT_EQ(path.substr(path.rfind('/')), "/hidraw0") << path;
    // The listed path must exist and be readable, since a program claims the device by locking
    // that file.
    EXPECT_EQ(access(path.c_str(), R_OK), 0) << path;
    EXPECT_EQ(list->next, nullptr);
    hid_free_enumeration(list);
    vdev::reset();
}

TEST(VdevFaults, DevicesThatLeftForGoodAreGivenBack)
{
    // A looping line: each board leaves after one probe and the next one takes its place.
    ASSERT_TRUE(vdev::load_scenario_text("device unplug-probes=1 flash=firmware:0x0101\nloop\n"));
    hid_device *first = open_primary();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(probe(first), 4096);
    // The board that has just left is kept until another one takes its place.
    ASSERT_NE(vdev::model(1), nullptr) << "the last board that left may still come back";
    for (int n = 2; n <= 3; n++) {
        hid_device *d = open_primary();
        ASSERT_NE(d, nullptr);
        // Opening board n gives back the model of board n - 1, which then returns null.
        EXPECT_EQ(vdev::model(n - 1), nullptr) << "board " << n - 1 << " was not given back";
        EXPECT_EQ(probe(d), 4096);
        hid_close(d);
    }
    // The numbers of boards given back stay listed; only their models go.
    EXPECT_EQ(vdev::devices(), (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(vdev::attached(1));
    // A handle left open on a board that was given back fails like any handle of a gone device.
    uint8_t report[BOOT_REPORT_SIZE] = {};
    EXPECT_EQ(hid_write(first, report, sizeof report), -1);
    EXPECT_EQ(hid_read(first, report, sizeof report), -1);
    // The log names the gone device and the call made on it.
    EXPECT_TRUE(logged("gone dev=1 call=write"));
    hid_close(first);

    // Plugged in by a test: kept after it left, for the test to look at.
    vdev::reset();
    int n = vdev::plug(vdev::DevicePlan());
    vdev::plug(vdev::DevicePlan());
    vdev::unplug(n);
    // A board plugged in by the test keeps its model after unplug, unlike the scenario's looping
    // boards.
    EXPECT_NE(vdev::model(n), nullptr);
    vdev::reset();
}

// The flash files are what tests read back. One that could not be written whole must not take
// the place of the last good one: here the temporary file is a full disk.
TEST(VdevRecords, AFlashFileThatCannotBeWrittenLeavesTheLastGoodOne)
{
    char dir_template[] = "/tmp/vdev-records-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string path = dir + "/dev1.bin";
    vdev::reset();
    // Flash files go to this fresh folder, so the test sees only the files it causes.
    vdev::world().records.flash_dir = dir;

    vdev::Device device;
    device.number = 1;
    vdev::Config config;
    config.initial_flash = Bytes(128, 0x11);
    device.model = std::make_unique<vdev::BootloaderModel>(config);
    // Device 1 is written to dev1.bin in the records folder.
    vdev::dump_flash(device);
    auto read_back = [&] {
        std::ifstream in(path, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    ASSERT_EQ(read_back(), Bytes(128, 0x11));

    config.initial_flash = Bytes(256, 0x22);
    device.model = std::make_unique<vdev::BootloaderModel>(config);
    // The temporary file the dump writes first becomes a link to /dev/full, so writing it fails.
    ASSERT_EQ(symlink("/dev/full", (path + ".tmp").c_str()), 0);
    vdev::dump_flash(device);
    // The failed dump must leave the 128-byte file, not the 256 bytes it could not write.
    EXPECT_EQ(read_back(), Bytes(128, 0x11));
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << "the short file is left behind";

    vdev::reset();
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(VdevScenario, MalformedTextIsRejectedWithItsLine)
{
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"device\nplug\n", "line 2: unknown directive 'plug'"},
        {"device colour=red\n", "line 1: unknown device setting 'colour'"},
        {"device arrive-opens=many\n", "line 1: arrive-opens=many: not a number"},
        {"fault no-reply\n", "line 1: fault before any device line"},
        {"device\nfault melt\n", "line 2: unknown fault 'melt'"},
        {"device\nfault no-reply at=1 from=2\n", "line 2: fault no-reply: give at= or from="},
        {"device manufacturer=\"Velorin\n", "line 1: unterminated quote"},
        {"device unlock=1234\n", "line 1: unlock=1234: want 32 hex digits"},
        {"device again\n", "line 1: again: there is no earlier device"},
        {"device flash=firmware\n", "line 1: flash=firmware: want empty"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        vdev::Scenario sc;
        std::string error;
        EXPECT_FALSE(vdev::parse_scenario(c.text, sc, error));
        // A prefix match: each error starts with the line it found the fault on.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << "error: " << error;
    }
}

TEST(VdevScenario, NumbersAndUnlockCodesReadAsWritten)
{
    const struct {
        const char *text;
        unsigned long max;
        bool ok;
        unsigned long value;
    } numbers[] = {
        {"4096", 0xFFFF, true, 4096},
        {"0x1000", 0xFFFF, true, 4096},
        {"0X00ff", 0xFF, true, 255},
        {"010", 0xFF, true, 10},
        {"0", 0, true, 0},
        {"65536", 0xFFFF, false, 0},
        {"0x10000", 0xFFFF, false, 0},
        {"18446744073709551616", ~0ul, false, 0},
        {"", 10, false, 0},
        {"0x", 10, false, 0},
        {"-1", ~0ul, false, 0},
        {"+1", 10, false, 0},
        {" 1", 10, false, 0},
        {"1 ", 10, false, 0},
        {"12a", 0xFFFF, false, 0},
        {"0x1g", 0xFFFF, false, 0},
    };
    for (const auto &c : numbers) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        unsigned long v = 12345;
        // Decimal, or hex after 0x or 0X; a leading zero is still decimal, so "010" gives 10. The
        // limit is inclusive, and a sign, surrounding spaces, stray letters, an empty string or a
        // bare "0x" are refused.
        EXPECT_EQ(vdev::parse_number(c.text, c.max, v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 12345ul) << "a refused number leaves the value alone";
    }

    vdev::UnlockCode code{};
    // 32 hex digits in either case give the default code; one digit fewer or more, a non-hex digit
    // or a sign is refused.
    EXPECT_TRUE(vdev::parse_unlock_code("564c524E2D554E4C4F434B2D30303031", code));
    EXPECT_EQ(code, vdev::kDefaultUnlockCode);
    for (const char *bad :
         {"564C524E2D554E4C4F434B2D3030303", "564C524E2D554E4C4F434B2D303030312",
          "564C524E2D554E4C4F434B2D3030300x", "-64C524E2D554E4C4F434B2D30303031"}) {
        SCOPED_TRACE(bad);
        vdev::UnlockCode left = {};
        EXPECT_FALSE(vdev::parse_unlock_code(bad, left));
        // A refused code leaves the target as it was, still all zero.
        EXPECT_EQ(left, vdev::UnlockCode{});
    }
}

TEST(VdevScenario, ShippedScenariosParse)
{
    // If the file is missing the text is empty, and its case fails on the device count.
    std::ifstream in(std::string(VDEV_SCENARIO_DIR) + "/status.txt");
    std::stringstream status;
    status << in.rdbuf();
    const struct {
        const char *name;
        std::string text;
        size_t devices;
    } cases[] = {
        {"built-in production line", vdev::kProductionLineScenario, 3},
        {"status.txt", status.str(), 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vdev::Scenario sc;
        std::string error;
        EXPECT_TRUE(vdev::parse_scenario(c.text, sc, error)) << error;
        EXPECT_EQ(sc.devices.size(), c.devices);
        // Both scenarios end by looping, so they hand out new boards without end.
        EXPECT_TRUE(sc.loop);
    }
}

}  // namespace
