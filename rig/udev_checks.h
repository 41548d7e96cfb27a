// The udev route: Debian's udev daemon runs in the guest with the project's rule installed, and
// these checks hold the rule against the hidraw nodes the kernel makes for the bootloader.
#ifndef ROMWRITE_RIG_UDEV_CHECKS_H
#define ROMWRITE_RIG_UDEV_CHECKS_H

#include <string>

#include "harness.h"

namespace rig {

// One bus ("uhid" or "usb"), both identities. Prints a line per identity,
//   udev route=uhid id=047a:f000 uaccess=1 other_tagged=0 group_mode=0660 other_group=0
//   group_pass=1 outsider_refused=1
// then RIG PASS or RIG FAIL udev/<bus>. Returns 0 when the rule did all it says and no more.
int run_udev_scenario(const Options &opt, const std::string &bus);

// rig-guest --as UID GID[,GID...] PROGRAM [ARG...]: runs PROGRAM as that user, the first GID as
// its group and the others as supplementary groups, the way a login gives them. Only returns on
// a failure.
int run_as_user(int argc, char **argv);

}  // namespace rig

#endif
