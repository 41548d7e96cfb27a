// One launcher for the three ways the program under test runs: natively on this machine, as a
// Windows build under wine, and in the rig's guest against a kernel's HID device.
#ifndef ROMWRITE_TESTKIT_LAUNCH_H
#define ROMWRITE_TESTKIT_LAUNCH_H

#include <map>
#include <string>
#include <vector>

#include "pty_session.h"

namespace testkit {

enum class Host {
    native,  // a program built for this machine, or for another processor under its emulator
    wine,    // a Windows executable under wine: paths handed to it are spelled as Windows ones
    guest,   // the production program in the rig's guest
};

struct Launch {
    Host host = Host::native;
    std::string program;            // the executable (the .exe under wine)
    std::vector<std::string> args;  // the program's arguments
    bool terminal = true;           // false: output to a pipe, stdin /dev/null, no terminal at all
    // Entries on top of the session's environment (an empty value removes a variable).
    std::map<std::string, std::string> env;
    // A command the program runs under, with its options: {valgrind, --quiet, ...}, {setpriv, ...}.
    // It is the build machine's own and comes first.
    std::vector<std::string> wrapper;
    // Host::native: the user-mode emulator and its options for a program built for another
    // processor; empty for the build machine's own.
    std::vector<std::string> emulator;
    std::string cwd;  // empty: inherit
    // Host::wine: the loader and the prefix the program runs in.
    std::string wine;
    std::string wine_prefix;
    unsigned short rows = 40;
    unsigned short cols = 100;
};

// "Z:\dir\file" for "/dir/file": how a program under wine reaches a file of this machine.
std::string windows_path(const std::string &unix_path);

// A path as the program started by `host` names it.
std::string path_for(Host host, const std::string &unix_path);

// The session that runs `launch`, not yet started.
SessionOptions session_options(const Launch &launch);

}  // namespace testkit

#endif
