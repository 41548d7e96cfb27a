// The googletest fixture (fixture.h): starting the program on a scenario in a fresh folder, and
// reading what the virtual device logged and holds there.
#include "fixture.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testkit {

const char *const kGoodDevice = "device flash=firmware:0x0102:8192\n";
const char *const kNoDevice = "# nobody plugs anything in\n";

std::string field(const std::string &line, const std::string &key)
{
    // The leading space makes the key match only as a whole word, so key "sum" does not match
    // inside "checksum=". A key at the very start of the line has no space before it and is not
    // found. The value runs to the next space or the end of the line.
    std::string needle = " " + key + "=";
    size_t at = line.find(needle);
    if (at == std::string::npos)
        return "";
    at += needle.size();
    size_t end = line.find(' ', at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

namespace {

// Words of an environment variable split at spaces, or none when it is unset.
std::vector<std::string> words(const char *variable)
{
    std::vector<std::string> out;
    // An unset variable and an empty one both give no words.
    std::istringstream in(getenv(variable) ? getenv(variable) : "");
    std::string word;
    while (in >> word)
        out.push_back(word);
    return out;
}

}  // namespace

Launch Romwrite::native_virtual()
{
    Launch launch;
    const char *program = getenv("ROMWRITE_E2E_PROGRAM");
    // An empty ROMWRITE_E2E_PROGRAM counts as unset.
    launch.program = program && *program ? program : ROMWRITE_VIRTUAL_BIN;
    launch.emulator = words("ROMWRITE_E2E_EMULATOR");
    return launch;
}

PtySession &Romwrite::start(const std::string &scenario, const Launch &launch)
{
    // The scenario and the flash folder must exist before the program starts. mkdir's result is
    // not checked, so the call goes on when the folder already exists.
    write_file("scenario.txt", Bytes(scenario.begin(), scenario.end()));
    mkdir(dir_.file("flash").c_str(), 0755);
    // Host, wine loader, emulator, rows and columns come from program_. `launch` replaces only the
    // program, and only when it names one.
    Launch l = program_;
    if (!launch.program.empty())
        l.program = launch.program;
    l.args = launch.args;
    l.terminal = launch.terminal;
    l.wrapper = launch.wrapper;
    l.cwd = dir_.path();
    // Each path is spelled the way the program names it, for example Z:\... under wine.
    l.env = {{"ROMWRITE_VDEV_SCENARIO", path_for(l.host, dir_.file("scenario.txt"))},
             {"ROMWRITE_VDEV_LOG", path_for(l.host, dir_.file("device.log"))},
             {"ROMWRITE_VDEV_FLASH_DIR", path_for(l.host, dir_.file("flash"))}};
    // The folder of the device's node goes with the fixture's, however the program ends. Under
    // wine the devices have no node files, and wine's own server, a Linux program, would read a
    // Windows folder there.
    if (l.host != Host::wine)
        l.env["TMPDIR"] = path_for(l.host, dir_.path());
    // `launch.env` is applied last, so it can override the device variables and TMPDIR. An empty
    // value removes the variable in the session.
    for (const auto &kv : launch.env)
        l.env[kv.first] = kv.second;
    // Replacing `session_` destroys any earlier session, which kills and reaps its program if it
    // is still running.
    session_ = std::make_unique<PtySession>(session_options(l));
    // EXPECT rather than ASSERT lets the function still return the session after a failed start,
    // so callers get its failure text.
    EXPECT_TRUE(session_->start()) << session_->failure();
    return *session_;
}

PtySession &Romwrite::start(const std::string &scenario, const std::vector<std::string> &args,
                            bool terminal)
{
    Launch launch;
    launch.args = args;
    launch.terminal = terminal;
    return start(scenario, launch);
}

std::string Romwrite::write_file(const std::string &name, const Bytes &bytes)
{
    std::string path = dir_.file(name);
    EXPECT_TRUE(testkit::write_file(path, bytes)) << "cannot write " << path;
    return path;
}

std::string Romwrite::write_image(const std::string &name, const Bytes &payload, uint8_t marker)
{
    return write_file(name, image_file(payload, marker));
}

std::vector<std::string> Romwrite::log() const
{
    std::vector<std::string> lines;
    std::ifstream in(dir_.file("device.log"));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> Romwrite::log_matching(const std::string &word) const
{
    std::vector<std::string> out;
    for (const auto &l : log())
        if (l.find(word) != std::string::npos)
            out.push_back(l);
    return out;
}

std::vector<Block> Romwrite::blocks() const
{
    std::vector<Block> out;
    // The spaces around "dir=block" make it match as a whole word.
    for (const auto &l : log_matching(" dir=block ")) {
        Block b;
        // `dev` and `data` are decimal, `addr` and `sum` hexadecimal. A missing field is "", on
        // which std::stoi and std::stoul throw.
        b.device = std::stoi(field(l, "dev"));
        b.address = static_cast<unsigned>(std::stoul(field(l, "addr"), nullptr, 16));
        b.data = std::stoul(field(l, "data"));
        b.sum = static_cast<unsigned>(std::stoul(field(l, "sum"), nullptr, 16));
        b.outcome = field(l, "outcome");
        out.push_back(b);
    }
    return out;
}

bool Romwrite::wait_for_log(const std::string &word, size_t count, int timeout_ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The whole log is re-read every 10 ms, since the device appends to it while the program runs.
    while (log_matching(word).size() < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

Bytes Romwrite::flash(int device) const
{
    // When the file is absent the stream fails and an empty Bytes comes back.
    std::ifstream in(dir_.file("flash/dev" + std::to_string(device) + ".bin"), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Romwrite::expect_clean_exit(int timeout_ms)
{
    // ASSERT returns from this function on a timeout, skipping the checks below.
    ASSERT_TRUE(session_->wait_exit(timeout_ms)) << session_->failure();
    EXPECT_TRUE(session_->exited()) << session_->status_text();
    EXPECT_EQ(session_->exit_code(), 0);
    termios now{};
    // settings() fails when the session has no terminal, so the terminal comparison runs only in
    // terminal mode.
    if (session_->settings(&now)) {
        EXPECT_EQ(termios_difference(session_->initial_settings(), now), "")
            << "the terminal was not put back";
    }
}

}  // namespace testkit
