/*
 * Drives the program end to end against its virtual device. Romwrite keeps a directory holding the
 * scenario, the device log and the flash images, and points the program at them through
 * ROMWRITE_VDEV_* variables. It then reads the log and flash files back for checks. A test calls
 * start, works with the returned PtySession through expect and send, then calls expect_clean_exit,
 * which also checks that the terminal's settings came back. Log lines are space-separated
 * key=value fields, read by field.
 */
#include "e2e_support.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

const char *const kGoodDevice = "device flash=firmware:0x0102:8192\n";

std::string field(const std::string &line, const std::string &key)
{
    // The leading space keeps "dev" from matching inside a longer key, so a key at the very start
    // of the line is not found. The value runs to the next space or the line's end: in "x dev=2
    // addr=1f00", the key "addr" gives "1f00"; a missing key gives "".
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
    // An unset variable gives no words; >> splits at any run of whitespace, so "emu  -L /x" gives
    // three words.
    std::istringstream in(getenv(variable) ? getenv(variable) : "");
    std::string word;
    while (in >> word)
        out.push_back(word);
    return out;
}

}  // namespace

std::vector<std::string> program_command()
{
    std::vector<std::string> command = words("ROMWRITE_E2E_EMULATOR");
    const char *program = getenv("ROMWRITE_E2E_PROGRAM");
    // An empty ROMWRITE_E2E_PROGRAM counts as unset and falls back to ROMWRITE_VIRTUAL_BIN.
    command.push_back(program && *program ? program : ROMWRITE_VIRTUAL_BIN);
    return command;
}

PtySession &Romwrite::start(const std::string &scenario, const Launch &launch)
{
    write_file("scenario.txt", Bytes(scenario.begin(), scenario.end()));
    // The result of mkdir is ignored, so a second start in the same directory keeps the flash
    // images already there.
    mkdir(dir_.file("flash").c_str(), 0755);
    // The wrapper first (it is the build machine's own), then the program, under its emulator
    // when it is built for another processor, and its arguments.
    std::vector<std::string> command = launch.wrapper;
    for (const std::string &part : program_command())
        command.push_back(part);
    command.insert(command.end(), launch.args.begin(), launch.args.end());
    SessionOptions o;
    o.program = command.front();
    o.args = {command.begin() + 1, command.end()};
    o.cwd = dir_.path();
    o.use_terminal = launch.terminal;
    o.env["ROMWRITE_VDEV_SCENARIO"] = dir_.file("scenario.txt");
    o.env["ROMWRITE_VDEV_LOG"] = dir_.file("device.log");
    o.env["ROMWRITE_VDEV_FLASH_DIR"] = dir_.file("flash");
    // These entries are applied after the three device variables, so a test can override them, or
    // remove one with an empty value.
    for (const auto &kv : launch.env)
        o.env[kv.first] = kv.second;
    // Assigning to session_ destroys any earlier session, which kills its process group if it is
    // still running.
    session_ = std::make_unique<PtySession>(o);
    // A failed start is only recorded here, not fatal: the session is still returned, and later
    // calls on it report through failure().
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
    EXPECT_TRUE(e2e::write_file(path, bytes)) << "cannot write " << path;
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
    // dev and data are read as decimal, addr and sum as hex; a matching line that lacks one of
    // them makes stoi or stoul throw on the empty string.
    for (const auto &l : log_matching(" dir=block ")) {
        Block b;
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
    // The whole log is reread every 10 ms until enough lines match; the deadline is checked only
    // after a read, so a timeout of 0 still checks once.
    while (log_matching(word).size() < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

Bytes Romwrite::flash(int device) const
{
    std::ifstream in(dir_.file("flash/dev" + std::to_string(device) + ".bin"), std::ios::binary);
    // A missing image file gives empty Bytes rather than a failure.
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Romwrite::expect_clean_exit(int timeout_ms)
{
    // ASSERT returns from this function on a timeout, so the status checks below run only on a
    // reaped process.
    ASSERT_TRUE(session_->wait_exit(timeout_ms)) << session_->failure();
    EXPECT_TRUE(session_->exited()) << session_->status_text();
    EXPECT_EQ(session_->exit_code(), 0);
    termios now{};
    // The terminal comparison is made only when the settings can be read.
    if (session_->settings(&now)) {
        EXPECT_EQ(termios_difference(session_->initial_settings(), now), "")
            << "the terminal was not put back";
    }
}

std::string termios_difference(const termios &before, const termios &after)
{
    std::ostringstream d;
    // Each differing flag word is written as "name old -> new" in hex. Identical settings give the
    // empty string that expect_clean_exit compares against.
    auto flag = [&](const char *name, tcflag_t a, tcflag_t b) {
        if (a != b)
            d << name << " " << std::hex << a << " -> " << b << std::dec << "; ";
    };
    flag("c_iflag", before.c_iflag, after.c_iflag);
    flag("c_oflag", before.c_oflag, after.c_oflag);
    flag("c_cflag", before.c_cflag, after.c_cflag);
    flag("c_lflag", before.c_lflag, after.c_lflag);
    if (cfgetispeed(&before) != cfgetispeed(&after))
        d << "input speed; ";
    if (cfgetospeed(&before) != cfgetospeed(&after))
        d << "output speed; ";
    // Control characters are compared one by one and shown as numbers, for example "c_cc[0] 3 ->
    // 0; ".
    for (size_t i = 0; i < NCCS; ++i) {
        if (before.c_cc[i] != after.c_cc[i])
            d << "c_cc[" << i << "] " << int(before.c_cc[i]) << " -> " << int(after.c_cc[i])
              << "; ";
    }
    return d.str();
}

}  // namespace e2e
