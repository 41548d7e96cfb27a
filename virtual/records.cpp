// What the virtual device leaves behind for people and tests: one log line per event, and each
// device's flash as a file.
#include "replace_file.h"
#include "world.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vdev {

long long elapsed_ms(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

void open_records_from_environment()
{
    Records &r = world().records;
    if (const char *path = std::getenv("ROMWRITE_VDEV_LOG")) {
        if (*path) {
            r.log = std::fopen(path, "a");
            if (!r.log) {
                std::fprintf(stderr, "virtual device: cannot open log file %s\n", path);
                std::exit(2);
            }
        }
    }
    if (const char *dir = std::getenv("ROMWRITE_VDEV_FLASH_DIR"))
        r.flash_dir = dir;
}

void log_event(int device, const std::string &body)
{
    Records &r = world().records;
    size_t sp = body.find(' ');
    std::string line = body.substr(0, sp);
    if (device > 0)
        line += " dev=" + std::to_string(device);
    if (sp != std::string::npos)
        line += body.substr(sp);
    line += " t=" + std::to_string(elapsed_ms(r.start));
    if (r.keep_lines) {
        if (r.lines.size() >= 100000)
            r.lines.erase(r.lines.begin(), r.lines.begin() + 10000);
        r.lines.push_back(line);
    }
    if (r.log) {
        std::fprintf(r.log, "%s\n", line.c_str());
        std::fflush(r.log);
    }
}

std::string narrow(const std::wstring &text)
{
    std::string out;
    for (wchar_t c : text)
        out += (c > 0x20 && c < 0x7F) ? (char)c : '?';
    return out;
}

// Written whole under a temporary name and renamed, so that a reader never sees half a file. A
// file that could not be written whole is dropped and the last good one stays.
void dump_flash(Device &device)
{
    Records &r = world().records;
    if (r.flash_dir.empty())
        return;
    std::string path = r.flash_dir + "/dev" + std::to_string(device.number) + ".bin";
    std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return;
    // In pieces: a whole flash at once would be a 4 MiB copy at every dump.
    bool written = true;
    size_t extent = device.model->programmed_extent();
    for (size_t at = 0; at < extent && written; at += 65536) {
        Bytes piece = device.model->flash(at, std::min<size_t>(65536, extent - at));
        written = std::fwrite(piece.data(), 1, piece.size(), f) == piece.size();
    }
    written = std::fclose(f) == 0 && written;
    if (written && replace_file(tmp, path)) {
        device.dumped_blocks = device.model->counters().blocks;
    } else {
        std::remove(tmp.c_str());
    }
}

}  // namespace vdev
