// romwrite-mkimage: writes a firmware image file for the virtual device.
#include "firmware_image.h"
#include "text_fields.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Printed whole by --help to stdout and after every argument error to stderr, so its option list
// must stay in step with the parser in main.
const char kUsage[] =
    "Usage: romwrite-mkimage OUT --payload-size N [options]\n"
    "Writes a firmware image for the virtual device: a 196-byte header, then N payload bytes.\n"
    "The payload is a 16-byte firmware descriptor and a seeded body, which the virtual device\n"
    "accepts (CRC OK, version shown); payloads under 16 bytes, and --raw ones, are seeded bytes\n"
    "without a descriptor, which program fine but give a wrong CRC.\n"
    "\n"
    "  --payload-size N   payload bytes after the header (required unless --payload-file)\n"
    "  --payload-file P   take the payload bytes from file P as they are, as many as\n"
    "                     --payload-size allows\n"
    "  --version V        firmware version word, e.g. 0x0102 for 1.2 (default 0x0102)\n"
    "  --marker B         header byte 0 (default 1; anything else is rejected by the program)\n"
    "  --unlock HEX32     unlock code as 32 hex digits (default: the virtual device's code)\n"
    "  --seed S           seed of the body bytes (default 1)\n"
    "  --bad-crc          descriptor CRC off by one: the device gives a wrong CRC\n"
    "  --raw              no descriptor: seeded bytes only\n"
    "  --truncate N       cut the whole file to N bytes (e.g. 195 for a short header)\n"
    "  --help             this text\n";

// Reports the problem and then the full usage text, and returns 2, so each caller in main can
// write `return usage_error(...)`; exit code 2 means bad arguments and 1 means a file could not be
// read or written.
int usage_error(const std::string &what)
{
    std::fprintf(stderr, "romwrite-mkimage: %s\n\n%s", what.c_str(), kUsage);
    return 2;
}

}  // namespace

// Parses the arguments and builds the payload from a file, from seeded bytes, or as descriptor
// firmware. It wraps the payload in an image, cuts it if asked, writes it, and prints a one-line
// summary.
int main(int argc, char **argv)
{
    std::string out_path, payload_file;
    // The defaults match the usage text. truncate 0 means nothing on its own, because
    // have_truncate is what turns cutting on, so `--truncate 0` writes an empty file.
    unsigned long payload_size = 0, version = 0x0102, marker = 1, seed = 1, truncate = 0;
    bool have_size = false, bad_crc = false, raw = false, have_truncate = false;
    vdev::UnlockCode unlock = vdev::kDefaultUnlockCode;

    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Null on the last argument, so an option that needs a value fails there instead of
        // reading past argv.
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        // Moves past the value only when it parses within `max`; on failure `i` stays put and the
        // caller returns a usage error.
        auto number = [&](unsigned long max, unsigned long &out) {
            if (!next || !vdev::parse_number(next, max, out))
                return false;
            i++;
            return true;
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--payload-size") {
            // The same kFlashMax cap is applied to a payload read from a file, below.
            if (!number(vdev::kFlashMax, payload_size))
                return usage_error("--payload-size wants a number up to " +
                                   std::to_string(vdev::kFlashMax));
            have_size = true;
        } else if (a == "--payload-file") {
            if (!next)
                return usage_error("--payload-file wants a path");
            payload_file = next;
            i++;
        } else if (a == "--version") {
            if (!number(0xFFFF, version))
                return usage_error("--version wants a number up to 0xFFFF");
        } else if (a == "--marker") {
            if (!number(0xFF, marker))
                return usage_error("--marker wants a number up to 0xFF");
        } else if (a == "--seed") {
            // Bounded to 32 bits so the later cast to uint32_t loses nothing.
            if (!number(0xFFFFFFFFul, seed))
                return usage_error("--seed wants a 32-bit number");
        } else if (a == "--truncate") {
            if (!number(0xFFFFFFFFul, truncate))
                return usage_error("--truncate wants a number");
            have_truncate = true;
        } else if (a == "--unlock") {
            if (!next || !vdev::parse_unlock_code(next, unlock))
                return usage_error("--unlock wants 32 hex digits");
            i++;
        } else if (a == "--bad-crc") {
            bad_crc = true;
        } else if (a == "--raw") {
            raw = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("unknown option " + a);
        } else if (out_path.empty()) {
            out_path = a;
        } else {
            return usage_error("more than one output file named");
        }
    }
    if (out_path.empty())
        return usage_error("no output file named");
    // True when both options are given or neither is, so the payload has exactly one source.
    if (have_size == !payload_file.empty())
        return usage_error("give exactly one of --payload-size and --payload-file");

    vdev::Bytes payload;
    if (!payload_file.empty()) {
        FILE *f = std::fopen(payload_file.c_str(), "rb");
        if (!f) {
            std::fprintf(stderr, "romwrite-mkimage: cannot read %s: %s\n", payload_file.c_str(),
                         std::strerror(errno));
            return 1;
        }
        // At most one byte more than it can write, so that /dev/zero or a huge file is refused
        // without first filling the memory; a directory or a failing disk is a read error.
        uint8_t chunk[65536];
        size_t got;
        // Stops at end of file, on a read error, or as soon as more than kFlashMax bytes are held.
        // The size test comes before each read, so the held bytes can pass the cap by up to one
        // chunk.
        while (payload.size() <= vdev::kFlashMax &&
               (got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
            payload.insert(payload.end(), chunk, chunk + got);
        bool failed = std::ferror(f) != 0;
        // errno is saved before fclose, which may overwrite it.
        int error = errno;
        std::fclose(f);
        if (failed) {
            std::fprintf(stderr, "romwrite-mkimage: cannot read %s: %s\n", payload_file.c_str(),
                         std::strerror(error));
            return 1;
        }
        if (payload.size() > vdev::kFlashMax) {
            std::fprintf(stderr,
                         "romwrite-mkimage: %s holds more than %zu bytes, the largest payload it "
                         "writes\n",
                         payload_file.c_str(), vdev::kFlashMax);
            return 1;
        }
    } else if (raw || payload_size < vdev::kDescriptorSize) {
        payload = vdev::seeded_bytes(payload_size, (uint32_t)seed);
    } else {
        // The parsing bounds (0xFFFF and 32 bits) make both casts lossless.
        payload = vdev::firmware_payload((uint16_t)version, payload_size, (uint32_t)seed, bad_crc);
    }

    // The marker was bounded to 0xFF, so the cast keeps its value even when it is not the default
    // 1.
    vdev::Bytes image = vdev::make_image(payload, unlock, (uint8_t)marker);
    // Cutting only ever shortens the image. For example, 195 on a 196-byte header drops its last
    // byte, while a value at or above the image size leaves the image whole.
    if (have_truncate && truncate < image.size())
        image.resize(truncate);

    FILE *f = std::fopen(out_path.c_str(), "wb");
    // Short-circuits in order, so fwrite runs only after fopen succeeds and fclose only after a
    // full write; errno then names the step that failed.
    if (!f || std::fwrite(image.data(), 1, image.size(), f) != image.size() ||
        std::fclose(f) != 0) {
        std::fprintf(stderr, "romwrite-mkimage: cannot write %s: %s\n", out_path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Classifies the payload by its leading magic bytes, not by the flags, so a --payload-file
    // that holds a descriptor is reported as firmware. The truncated image does not affect this,
    // and the "bad CRC" label follows only the flag.
    bool described = payload.size() >= vdev::kDescriptorSize &&
                     std::memcmp(payload.data(), vdev::kFirmwareMagic, 4) == 0;
    std::printf("%s: %zu bytes (payload %zu, %s)\n", out_path.c_str(), image.size(), payload.size(),
                described ? (bad_crc ? "firmware with a bad CRC" : "firmware") : "raw");
    return 0;
}
