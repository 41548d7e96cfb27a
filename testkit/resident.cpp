// Resident memory from the page tables.
#include "resident.h"

#include <cstdlib>
#include <fstream>

namespace testkit {

// Both fields keep -1 when the file cannot be opened or has no such line, since each is set only
// from a line that starts with its label.
Resident resident_memory(const std::string &pid)
{
    Resident r;
    std::ifstream rollup("/proc/" + pid + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
        // rfind at position 0 tests the prefix; strtol starts right after the label, skips the
        // spaces and stops at the " kB" unit.
        if (line.rfind("Rss:", 0) == 0)
            r.all_kib = std::strtol(line.c_str() + 4, nullptr, 10);
        if (line.rfind("Anonymous:", 0) == 0)
            r.anonymous_kib = std::strtol(line.c_str() + 10, nullptr, 10);
    }
    return r;
}

}  // namespace testkit
