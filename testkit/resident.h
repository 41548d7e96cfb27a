// A process's resident memory as its page tables count it (/proc/PID/smaps_rollup), the figure
// the endurance tests and the rig print and compare. VmRSS in /proc/PID/status is not read: the
// kernel keeps it as a running count that lags by whatever the process faulted in since its last
// 64 faults.
#ifndef ROMWRITE_TESTKIT_RESIDENT_H
#define ROMWRITE_TESTKIT_RESIDENT_H

#include <string>

namespace testkit {

struct Resident {
    long all_kib = -1;        // every page mapped in, the libraries' shared ones included
    long anonymous_kib = -1;  // of which the process's own: heap, stack, static data
};

// Of the process `pid` ("self", or a number); -1 where /proc does not say.
Resident resident_memory(const std::string &pid);

}  // namespace testkit

#endif
