// The bootloader model: frame checks, registers, flash and CRC verdict. See bootloader_model.h.
#include "bootloader_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vdev {

namespace {

constexpr uint8_t kRegBootloader = 0x00;
constexpr uint8_t kRegFirmware = 0x02;
constexpr uint8_t kRegUnlock = 0x80;
constexpr uint8_t kRegFlash = 0x81;
constexpr uint8_t kRegCrc = 0x82;
constexpr uint8_t kStaleReg = 0x7E;

// Little-endian reads: le16 of {0x34, 0x12} is 0x1234.
uint16_t le16(const uint8_t *at)
{
    return (uint16_t)(at[0] | (at[1] << 8));
}
uint32_t le32(const uint8_t *at)
{
    return (uint32_t)at[0] | ((uint32_t)at[1] << 8) | ((uint32_t)at[2] << 16) |
           ((uint32_t)at[3] << 24);
}

const char *kind_name(ReplyKind kind)
{
    switch (kind) {
    case ReplyKind::NoReply: return "no-reply";
    case ReplyKind::WrongEcho: return "wrong-echo";
    case ReplyKind::LengthField: return "length";
    case ReplyKind::ReplyByte: return "reply-byte";
    case ReplyKind::Stale: return "stale";
    case ReplyKind::Short: return "short";
    }
    return "?";
}

// What an erased page reads.
const uint8_t *erased_page()
{
    // Built once on first use and shared by every read of a page that was never written, so erased
    // flash takes no memory.
    static const std::array<uint8_t, kFlashPage> page = [] {
        std::array<uint8_t, kFlashPage> p;
        p.fill(0xFF);
        return p;
    }();
    return page.data();
}

}  // namespace

std::string hex2(unsigned v)
{
    char buf[8];
    // Masking to one byte keeps the text at "0xNN" plus its terminator, which fits buf.
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
    return buf;
}

std::string hex4(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v & 0xFFFFu);
    return buf;
}

uint32_t crc32(const uint8_t *data, size_t len, uint32_t crc)
{
    // The table is filled lazily on the first call, using the reflected polynomial 0xEDB88320 of
    // the usual CRC-32.
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    // The inversion on entry and exit lets results chain: crc32(b, m, crc32(a, n)) equals the CRC
    // of a followed by b, which is how crc_good runs over the pieces.
    crc = ~crc;
    for (size_t i = 0; i < len; i++)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

BootloaderModel::BootloaderModel(Config config) : config_(std::move(config))
{
    // A flash_size of 0 means the largest flash, kFlashMax.
    if (config_.flash_size == 0)
        config_.flash_size = kFlashMax;
    // Rounded up: one byte past a whole page needs one more page. Every page starts null, meaning
    // erased.
    pages_.resize((config_.flash_size + kFlashPage - 1) / kFlashPage);
    // One flag per kUnit of flash, set when a unit has been written since the last good unlock.
    programmed_.assign((config_.flash_size + kUnit - 1) / kUnit, false);
    // An initial image longer than the flash is cut to the flash size.
    size_t n = std::min(config_.initial_flash.size(), config_.flash_size);
    write_flash(0, config_.initial_flash.data(), n);
    // This marks every unit the image touches, including a partly filled last unit.
    for (size_t u = 0; u * kUnit < n; u++)
        programmed_[u] = true;
}

template <typename Visit>
void BootloaderModel::each_piece(size_t offset, size_t length, Visit visit) const
{
    // The length is capped at kFlashMax before the add, so a huge length cannot wrap. The end is
    // then clamped to the flash, and an offset past the end visits nothing.
    size_t end = std::min(config_.flash_size, offset + std::min(length, kFlashMax));
    for (size_t at = offset; at < end;) {
        size_t page = at / kFlashPage, in = at % kFlashPage;
        size_t n = std::min(kFlashPage - in, end - at);
        // Pages never written are read from the shared erased page, without allocating one.
        visit(pages_[page] ? pages_[page].get() + in : erased_page() + in, n);
        at += n;
    }
}
void BootloaderModel::write_flash(size_t offset, const uint8_t *bytes, size_t length)
{
    for (size_t done = 0; done < length;) {
        size_t page = (offset + done) / kFlashPage, in = (offset + done) % kFlashPage;
        size_t n = std::min(kFlashPage - in, length - done);
        // A page is allocated on its first write and filled with 0xFF, so the bytes the write does
        // not touch still read as erased.
        if (!pages_[page]) {
            pages_[page].reset(new uint8_t[kFlashPage]);
            std::memset(pages_[page].get(), 0xFF, kFlashPage);
        }
        std::memcpy(pages_[page].get() + in, bytes + done, n);
        done += n;
    }
}

void BootloaderModel::erase_flash()
{
    // Freeing the pages is the erase: afterwards every read sees 0xFF, and flash_bytes_held drops
    // to 0.
    for (auto &page : pages_)
        page.reset();
}

Bytes BootloaderModel::flash(size_t offset, size_t length) const
{
    Bytes out;
    each_piece(offset, length,
               [&](const uint8_t *bytes, size_t n) { out.insert(out.end(), bytes, bytes + n); });
    return out;
}

size_t BootloaderModel::flash_bytes_held() const
{
    size_t held = 0;
    for (const auto &page : pages_)
        held += page ? kFlashPage : 0;
    return held;
}

void BootloaderModel::power_cycle()
{
    // Flash contents, the programmed flags and programming_error_ survive. Only the lock and the
    // CRC verdict reset.
    unlocked_ = false;
    verdict_ = -1;
}

void BootloaderModel::add_fault(const ReplyFault &fault)
{
    faults_.push_back(fault);
    // The counters restart, so trigger_fires counts requests from this point on.
    faults_.back().seen = 0;
    faults_.back().fired = 0;
}

void BootloaderModel::clear_faults()
{
    faults_.clear();
}

void BootloaderModel::emit(const std::string &line) const
{
    if (sink_)
        sink_(line);
}

size_t BootloaderModel::programmed_extent() const
{
    // Scans from the top for the last unit written. The result is that unit's end, clamped to
    // flash_size, or 0 if no unit was written.
    for (size_t u = programmed_.size(); u > 0; u--)
        if (programmed_[u - 1])
            return std::min(u * kUnit, config_.flash_size);
    return 0;
}

uint16_t BootloaderModel::firmware_version() const
{
    // The version word sits at flash bytes 8–9, little-endian, so erased flash reads 0xFFFF.
    Bytes word = flash(8, 2);
    return le16(word.data());
}

bool BootloaderModel::crc_good(std::string *reason) const
{
    auto fail = [&](const char *why) {
        if (reason)
            *reason = why;
        return false;
    };
    // A unit written twice since the unlock fails the check before the contents are even looked
    // at.
    if (programming_error_)
        return fail("programming-error");
    Bytes descriptor = flash(0, 16);
    if (std::memcmp(descriptor.data(), "VFW1", 4) != 0)
        return fail("no-descriptor");
    uint32_t body = le32(descriptor.data() + 4);
    // The body must fit after the 16-byte descriptor.
    if (body > config_.flash_size - 16)
        return fail("body-too-long");
    // The check value covers the descriptor's first 12 bytes too, so that a damaged version word
    // or length cannot pass as good firmware.
    uint32_t crc = crc32(descriptor.data(), 12);
    // Body bytes are fed page piece by page piece, chained on the descriptor's CRC.
    each_piece(16, body, [&](const uint8_t *bytes, size_t n) { crc = crc32(bytes, n, crc); });
    if (crc != le32(descriptor.data() + 12))
        return fail("crc-mismatch");
    if (reason)
        *reason = "ok";
    return true;
}

Bytes BootloaderModel::make_reply(uint8_t reg, const Bytes &data) const
{
    // Layout: report id, start bytes 7F A5, direction 1, the register, the data length in
    // little-endian, the data, a checksum and an FF end mark. The rest is zeros.
    Bytes r(kReportSize, 0);
    r[0] = config_.reply_report_id;
    r[1] = 0x7F;
    r[2] = 0xA5;
    r[3] = 0x01;
    r[4] = reg;
    r[5] = (uint8_t)(data.size() & 0xFF);
    r[6] = (uint8_t)(data.size() >> 8);
    // Data is cut so the checksum and end mark still fit. The length field keeps the full size.
    size_t n = std::min(data.size(), kReportSize - 9);
    std::copy_n(data.begin(), n, r.begin() + 7);
    uint8_t sum = 0;
    // The checksum makes bytes 3 through the checksum sum to 0xFF. For register 0x02 with data
    // {0x34, 0x12}, the sum is 1+2+2+0+0x34+0x12 = 0x4B, so the checksum is 0xB4.
    for (size_t i = 3; i < 7 + n; i++)
        sum = (uint8_t)(sum + r[i]);
    r[7 + n] = (uint8_t)(0xFF - sum);
    r[8 + n] = 0xFF;
    return r;
}

// Returns the first violation found, or an empty string. Fills the decoded fields of `rec` as
// far as the frame allows.
std::string BootloaderModel::check_frame(const uint8_t *p, size_t len, FrameRecord &rec) const
{
    if (len < 10)
        return "too-short:" + std::to_string(len);
    // The fields are decoded before the size check, so a frame of the wrong size is still logged
    // with its fields.
    rec.report_id = p[0];
    rec.direction = p[3];
    rec.reg = p[4];
    rec.length = le16(p + 5);
    if (len != kReportSize)
        return "size:" + std::to_string(len);
    if (p[0] != 1 && p[0] != 2)
        return "report-id:" + hex2(p[0]);
    if (p[1] != 0x7F || p[2] != 0xA5)
        return "start-bytes";
    size_t end;  // offset of the checksum
    if (p[0] == 1) {
        if (p[3] > 1)
            return "direction:" + hex2(p[3]);
        // In a report-1 frame, a read carries no data and has its checksum at byte 7. A write
        // carries up to 255 data bytes.
        if (p[3] == 1) {
            end = 7;
        } else {
            if (rec.length > 255)
                return "length:" + std::to_string(rec.length);
            end = 7 + rec.length;
        }
    } else {
        // Report 2 is a flash block. Its length counts a 2-byte address, given in units of kUnit,
        // plus the data.
        rec.block = true;
        if (p[3] != 0)
            return "direction:" + hex2(p[3]);
        // The check that length is at least 2 comes first, so the subtraction cannot wrap.
        if (rec.length < 2 || rec.length - 2u > kBlockDataMax)
            return "length:" + std::to_string(rec.length);
        rec.block_address = le16(p + 7);
        rec.block_len = rec.length - 2u;
        if (rec.block_len % kUnit != 0)
            return "block-length:" + std::to_string(rec.block_len);
        if (rec.block_len == 0)
            return "empty-block";
        end = 9 + rec.block_len;
    }
    uint8_t sum = 0;
    // The sum runs from the direction byte through the checksum itself and must come to 0xFF,
    // matching make_reply.
    for (size_t i = 3; i <= end; i++)
        sum = (uint8_t)(sum + p[i]);
    if (sum != 0xFF)
        return "checksum";
    if (p[end + 1] != 0xFF)
        return "end-mark";
    // Every byte after the end mark must be zero.
    for (size_t i = end + 2; i < len; i++)
        if (p[i] != 0)
            return "padding:" + std::to_string(i);
    size_t data_at = rec.block ? 9 : 7;
    // Read frames carry no data, so their data sum is 0.
    size_t data_len = rec.block ? rec.block_len : (p[3] == 0 ? rec.length : 0);
    uint8_t dsum = 0;
    for (size_t i = 0; i < data_len; i++)
        dsum = (uint8_t)(dsum + p[data_at + i]);
    rec.data_sum = dsum;
    if (!rec.block)
        rec.data.assign(p + data_at, p + data_at + data_len);
    // The register checks come after the data sum is taken, so a frame refused here still logs its
    // sum.
    if (rec.block && rec.reg != kRegFlash)
        return "block-register:" + hex2(rec.reg);
    if (!rec.block && rec.reg == kRegFlash)
        return "command-to-flash-register";
    return "";
}

std::vector<Bytes> BootloaderModel::receive(const uint8_t *report, size_t len)
{
    std::vector<Bytes> out;
    FrameRecord rec;
    // Every frame gets the next sequence number from 1, dropped ones included.
    rec.seq = ++counters_.frames;
    rec.size = len;
    rec.violation = check_frame(report, len, rec);
    if (!rec.violation.empty()) {
        counters_.violations++;
        rec.outcome = "dropped";
    } else if (rec.block) {
        counters_.blocks++;
        handle_block(report, rec);
    } else if (rec.direction == 1) {
        counters_.read_requests++;
        handle_read(rec, out);
    } else {
        counters_.writes++;
        handle_write(rec);
    }
    rec.replies = (unsigned)out.size();
    counters_.replies += rec.replies;
    // Every frame is logged and recorded, whatever happened to it. Only reads can produce replies.
    emit(describe(rec));
    frames_.push_back(std::move(rec));
    return out;
}

void BootloaderModel::handle_read(FrameRecord &rec, std::vector<Bytes> &out)
{
    Bytes data;
    switch (rec.reg) {
    case kRegBootloader:
        data = {(uint8_t)(config_.bootloader_version & 0xFF),
                (uint8_t)(config_.bootloader_version >> 8)};
        break;
    case kRegFirmware: {
        uint16_t v = firmware_version();
        data = {(uint8_t)(v & 0xFF), (uint8_t)(v >> 8)};
        break;
    }
    case kRegUnlock: data = {(uint8_t)(unlocked_ ? 1 : 0)}; break;
    case kRegCrc: data = {(uint8_t)(verdict_ == 1 ? 1 : 0)}; break;
    // An unknown register gets no reply, and its request does not count toward any fault trigger.
    default: rec.outcome = "unknown-register"; return;
    }

    Bytes reply = make_reply(rec.reg, data);
    bool send = true;
    unsigned stale = 0;
    int short_to = -1;
    // All matching faults apply in order, so several can combine. For the same field, a later
    // fault overrides an earlier one.
    for (ReplyFault &f : faults_) {
        bool matches = f.when.reg < 0 || f.when.reg == rec.reg;
        // The register is tested first, so a trigger's count covers only requests to the registers
        // it watches.
        if (!matches || !trigger_fires(f.when, f.seen, f.fired))
            continue;
        emit(std::string("fault kind=") + kind_name(f.kind) + " reg=" + hex2(rec.reg) +
             " request=" + std::to_string(f.seen));
        switch (f.kind) {
        case ReplyKind::NoReply: send = false; break;
        case ReplyKind::WrongEcho:
            reply[4] = (uint8_t)(f.value >= 0 ? f.value : rec.reg + 1);
            break;
        case ReplyKind::LengthField: {
            uint16_t n = (uint16_t)(f.value >= 0 ? f.value : 0xFFFF);
            Bytes padded = data;
            padded.resize(std::min<size_t>(n, kReportSize - 9), 0);
            // The data is padded as far as the report has room; the length field says `n`
            // whether or not it fits.
            reply = make_reply(rec.reg, padded);
            reply[5] = (uint8_t)(n & 0xFF);
            reply[6] = (uint8_t)(n >> 8);
            break;
        }
        case ReplyKind::ReplyByte: reply[7] = (uint8_t)(f.value >= 0 ? f.value : 0); break;
        case ReplyKind::Stale: stale += (unsigned)(f.value >= 0 ? f.value : 1); break;
        case ReplyKind::Short: short_to = f.value >= 0 ? f.value : 5; break;
        }
    }
    // Stale replies go out before the real one, and they still go out when NoReply drops it.
    for (unsigned i = 0; i < stale; i++)
        out.push_back(make_reply(kStaleReg, Bytes{0xEE, 0xEE}));
    if (!send) {
        rec.outcome = "no-reply";
        return;
    }
    // Short cuts the reply to that many bytes, 5 by default. It has no effect if that is not
    // shorter than the reply.
    if (short_to >= 0 && (size_t)short_to < reply.size())
        reply.resize((size_t)short_to);
    out.push_back(std::move(reply));
    rec.outcome = "reply";
}

void BootloaderModel::handle_write(FrameRecord &rec)
{
    switch (rec.reg) {
    case kRegUnlock: {
        // The code must match in length and in every byte. A wrong code also locks a device that
        // was unlocked.
        bool good = rec.data.size() == config_.unlock_code.size() &&
                    std::equal(rec.data.begin(), rec.data.end(), config_.unlock_code.begin());
        if (good) {
            // A good unlock starts a fresh programming run: all flash erased, no unit marked, no
            // error and no verdict.
            erase_flash();
            std::fill(programmed_.begin(), programmed_.end(), false);
            programming_error_ = false;
            verdict_ = -1;
            unlocked_ = true;
            rec.outcome = "unlocked";
        } else {
            unlocked_ = false;
            rec.outcome = "wrong-code";
        }
        emit(std::string("unlock result=") + (good ? "ok" : "wrong-code"));
        break;
    }
    case kRegCrc:
        // A CRC write with data is ignored, so no verdict is made and the probe is not counted.
        if (!rec.data.empty()) {
            rec.outcome = "ignored-data";
            break;
        }
        counters_.probes++;
        {
            std::string reason;
            bool good = crc_good(&reason);
            // The verdict holds until the next probe, unlock or power cycle. Reading register 0x82
            // gives 1 only for a good verdict, so it gives 0 both for a bad one and for none.
            verdict_ = good ? 1 : 0;
            rec.outcome = good ? "crc-good" : "crc-bad";
            emit(std::string("crc verdict=") + (good ? "good" : "bad") + " reason=" + reason +
                 " extent=" + std::to_string(programmed_extent()) +
                 " probe=" + std::to_string(counters_.probes));
        }
        break;
    default: rec.outcome = "ignored"; break;
    }
}

void BootloaderModel::handle_block(const uint8_t *report, FrameRecord &rec)
{
    // The block address counts units, so address 3 means byte offset 3 × kUnit.
    size_t at = (size_t)rec.block_address * kUnit;
    std::string result;
    if (!unlocked_) {
        // A locked device refuses the block without recording a violation.
        result = "refused-locked";
    } else if (at + rec.block_len > config_.flash_size) {
        // Nothing is stored; the frame counts as faulty.
        rec.violation = "beyond-flash-end";
        counters_.violations++;
        result = "beyond-end";
    } else {
        bool again = false;
        // block_len is a whole number of units, so the range covers exactly the units written.
        for (size_t u = at / kUnit; u < (at + rec.block_len) / kUnit; u++) {
            if (programmed_[u])
                again = true;
            programmed_[u] = true;
        }
        write_flash(at, report + 9, rec.block_len);
        // The data is written anyway, but the error flag stays set until the next good unlock and
        // makes crc_good fail.
        if (again)
            programming_error_ = true;
        result = again ? "reprogrammed" : "stored";
    }
    rec.outcome = result;
    emit("block addr=" + hex4(rec.block_address) + " offset=" + std::to_string(at) + " len=" +
         std::to_string(rec.block_len) + " sum=" + hex2(rec.data_sum) + " result=" + result);
}

bool trigger_fires(const Trigger &when, unsigned &seen, unsigned &fired)
{
    // seen counts every call. A nonzero at fires on exactly that call, and it overrides from.
    seen++;
    bool fire;
    if (when.at > 0)
        fire = seen == when.at;
    else if (when.from > 0)
        fire = seen >= when.from;
    else
        fire = true;
    if (fire)
        fired++;
    return fire;
}

std::string describe(const FrameRecord &rec)
{
    std::string s = "frame seq=" + std::to_string(rec.seq) + " size=" + std::to_string(rec.size) +
                    " report=" + std::to_string(rec.report_id);
    if (rec.block) {
        s += " dir=block reg=" + hex2(rec.reg) + " len=" + std::to_string(rec.length) +
             " addr=" + hex4(rec.block_address) + " data=" + std::to_string(rec.block_len) +
             " sum=" + hex2(rec.data_sum);
    } else {
        s += std::string(" dir=") +
             (rec.direction == 1   ? "read"
              : rec.direction == 0 ? "write"
                                   : "?") +
             " reg=" + hex2(rec.reg) + " len=" + std::to_string(rec.length);
        // The data sum is shown only for a write that passed its checks.
        if (rec.direction == 0 && rec.violation.empty())
            s += " sum=" + hex2(rec.data_sum);
    }
    s += " outcome=" + rec.outcome;
    if (!rec.violation.empty())
        s += " violation=" + rec.violation;
    return s;
}

}  // namespace vdev
