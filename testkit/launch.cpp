// How a launch becomes a session: paths as the program under test sees them (natively, under
// wine, under the emulator) and the session's options (launch.h).
#include "launch.h"

namespace testkit {

std::string windows_path(const std::string &unix_path)
{
    std::string out = "Z:" + unix_path;
    for (char &c : out)
        if (c == '/')
            c = '\\';
    return out;
}

std::string path_for(Host host, const std::string &unix_path)
{
    return host == Host::wine ? windows_path(unix_path) : unix_path;
}

SessionOptions session_options(const Launch &launch)
{
    std::vector<std::string> command = launch.wrapper;
    if (launch.host == Host::wine)
        command.push_back(launch.wine);
    command.insert(command.end(), launch.emulator.begin(), launch.emulator.end());
    command.push_back(launch.program);
    command.insert(command.end(), launch.args.begin(), launch.args.end());

    SessionOptions o;
    o.program = command.front();
    o.args.assign(command.begin() + 1, command.end());
    o.cwd = launch.cwd;
    o.use_terminal = launch.terminal;
    o.rows = launch.rows;
    o.cols = launch.cols;
    o.env = launch.env;
    if (launch.host == Host::wine) {
        o.env["WINEPREFIX"] = launch.wine_prefix;
        o.env["WINEDEBUG"] = "-all";
    }
    return o;
}

}  // namespace testkit
