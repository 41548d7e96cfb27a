// The pseudo-terminal session (pty_session.h): starting the program as a session leader on its
// own terminal, reading its output, typing keys, and the escape sequences taken apart.
#include "pty_session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace testkit {

// These are cursor home, erase display and erase scrollback. screens() splits the output at this
// exact sequence.
const char *const kClearScreen = "\033[H\033[2J\033[3J";

namespace {

using Clock = std::chrono::steady_clock;

// Length of the escape sequence starting at raw[i] (raw[i] is ESC), or 0 when it is cut off.
size_t escape_length(const std::string &raw, size_t i)
{
    size_t n = raw.size();
    if (i + 1 >= n)
        return 0;
    char kind = raw[i + 1];
    // A CSI sequence runs to its first final byte in 0x40..0x7E. For "\033[2J", '2' is not final
    // and 'J' is, so the length is 4.
    if (kind == '[') {
        for (size_t j = i + 2; j < n; ++j) {
            unsigned char c = static_cast<unsigned char>(raw[j]);
            if (c >= 0x40 && c <= 0x7E)
                return j - i + 1;
        }
        return 0;
    }
    // OSC, DCS, APC and PM strings end at BEL or at ESC followed by a backslash.
    if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {
        for (size_t j = i + 2; j < n; ++j) {
            if (raw[j] == '\a')
                return j - i + 1;
            if (raw[j] == '\033' && j + 1 < n && raw[j + 1] == '\\')
                return j - i + 2;
        }
        return 0;
    }
    // Character-set and line-size designations take one more byte, three in all.
    if (kind == '(' || kind == ')' || kind == '*' || kind == '+' || kind == '#') {
        return i + 2 < n ? 3 : 0;
    }
    return 2;
}

std::string printable(const std::string &s)
{
    std::string r;
    for (unsigned char c : s) {
        if (c == '\n') {
            r += "\\n";
        } else if (c == '\r') {
            r += "\\r";
        } else if (c == '\033') {
            r += "\\e";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            r += buf;
        } else {
            r += static_cast<char>(c);
        }
    }
    return r;
}

}  // namespace

std::string plain_text(const std::string &raw)
{
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
        char c = raw[i];
        if (c == '\033') {
            size_t len = escape_length(raw, i);
            // An escape cut off at the end drops the rest of the text, which is the part of the
            // output still arriving.
            if (len == 0)
                break;
            i += len;
            continue;
        }
        // Carriage returns are dropped, so a terminal's "\r\n" reads as "\n".
        if (c != '\r')
            out += c;
        ++i;
    }
    return out;
}

std::vector<std::string> screens(const std::string &raw)
{
    std::vector<std::string> result;
    const std::string clear = kClearScreen;
    size_t start = 0;
    for (;;) {
        // The text before the first clear is the first entry, possibly empty. "a" + clear + "b"
        // gives {"a", "b"}, and output that begins with a clear gives {"", ...}.
        size_t at = raw.find(clear, start);
        if (at == std::string::npos) {
            result.push_back(plain_text(raw.substr(start)));
            return result;
        }
        result.push_back(plain_text(raw.substr(start, at - start)));
        start = at + clear.size();
    }
}

std::vector<std::string> escape_sequences(const std::string &raw)
{
    std::vector<std::string> result;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\033')
            continue;
        size_t len = escape_length(raw, i);
        if (len == 0)
            break;
        result.push_back(raw.substr(i, len));
        // The loop's ++i supplies the last step past the sequence.
        i += len - 1;
    }
    return result;
}

PtySession::PtySession(SessionOptions options) : opt_(std::move(options)) {}

PtySession::~PtySession()
{
    // The program leads its own process group after setsid, so the whole group is killed, then the
    // process itself, and it is reaped.
    if (pid_ > 0 && !reaped_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
    // The reader is stopped before the descriptors are closed, so it never polls a closed
    // descriptor.
    if (thread_.joinable()) {
        wake_reader(kQuit);
        thread_.join();
    }
    for (int fd : {master_, slave_, wake_[0], wake_[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

void PtySession::fail(const std::string &what)
{
    std::string screen = plain();
    failure_ = what + "\n--- program status: " + status_text() +
               "\n--- output so far (plain text) ---\n" + screen +
               "\n--- end of output ---\n--- raw, escaped: " + printable(raw()) + "\n";
}

bool PtySession::start()
{
    int child_out = -1;
    int devnull = -1;
    std::string slave_name;
    if (opt_.use_terminal) {
        // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            failure_ = std::string("cannot create a pseudo-terminal: ") + strerror(errno);
            return false;
        }
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0) {
            failure_ = "ptsname_r failed";
            return false;
        }
        slave_name = name;
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) {
            failure_ = std::string("cannot open ") + name + ": " + strerror(errno);
            return false;
        }
        winsize ws{};
        ws.ws_row = opt_.rows;
        ws.ws_col = opt_.cols;
        // The window size is set before the program starts. `initial_` is captured before the
        // program can change the settings, and termios_difference compares against it later.
        ioctl(slave_, TIOCSWINSZ, &ws);
        tcgetattr(slave_, &initial_);
        child_out = slave_;
    } else {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            failure_ = "pipe2 failed";
            return false;
        }
        // In pipe mode `master_` is the read end, so reader() and drain() work as they do with a
        // terminal. Input comes from /dev/null.
        master_ = p[0];
        child_out = p[1];
        devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    // The wake pipe is how other threads interrupt the reader's blocking poll with a request.
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        failure_ = "pipe2 failed";
        return false;
    }

    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::map<std::string, std::string> env;
    // The base environment is fixed, so a run does not depend on the test's own environment.
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env["HOME"] = "/tmp";
    env["LANG"] = "C.UTF-8";
    env["TERM"] = "xterm";  // also with a pipe: output piped from a terminal keeps TERM
    for (const auto &kv : opt_.env) {
        if (kv.second.empty()) {
            env.erase(kv.first);
        } else {
            env[kv.first] = kv.second;
        }
    }
    std::vector<std::string> env_strings;
    for (const auto &kv : env)
        env_strings.push_back(kv.first + "=" + kv.second);
    std::vector<char *> envp;
    // The pointers point into `env_strings` and `arg_strings`, which stay alive through execve.
    for (auto &s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings{opt_.program};
    arg_strings.insert(arg_strings.end(), opt_.args.begin(), opt_.args.end());
    std::vector<char *> argv;
    for (auto &s : arg_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    const char *cwd = opt_.cwd.empty() ? nullptr : opt_.cwd.c_str();
    const bool terminal = opt_.use_terminal;

    pid_ = fork();
    if (pid_ < 0) {
        failure_ = std::string("fork failed: ") + strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        sigset_t none;
        sigemptyset(&none);
        // A blocked mask and ignored signals survive exec, so the child resets those it inherited
        // from the test process.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGTTOU, SIGTTIN, SIGTSTP}) {
            ::signal(sig, SIG_DFL);
        }
        // setsid gives the program a new process group whose id is pid_, the group that
        // kill(-pid_) reaches. TIOCSCTTY then makes the terminal its controlling one. Setup
        // failures exit with 126 and a failed exec with 127, as status_text reports.
        if (setsid() < 0)
            _exit(126);
        if (terminal) {
            if (ioctl(child_out, TIOCSCTTY, 0) != 0)
                _exit(126);
            dup2(child_out, 0);
        } else {
            dup2(devnull, 0);
        }
        dup2(child_out, 1);
        dup2(child_out, 2);
        if (cwd && chdir(cwd) != 0)
            _exit(126);
        // Nothing else the test process holds (a pipe it feeds, say) may leak into the program.
        close_range(3, ~0U, 0);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Closing the parent's write end lets the read end see end of file once the program and
    // everything holding its output have ended.
    if (!terminal) {
        ::close(child_out);
        ::close(devnull);
    }
    // The reader starts last, after every descriptor it polls is set up.
    thread_ = std::thread([this] { reader(); });
    return true;
}

void PtySession::wake_reader(char request)
{
    ssize_t w = ::write(wake_[1], &request, 1);
    (void)w;
}

bool PtySession::read_some()
{
    char buf[8192];
    ssize_t n = ::read(master_, buf, sizeof buf);
    // An interrupted or empty read is retried. End of file or any other error ends reading.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0)
        return false;
    std::lock_guard<std::mutex> lock(mu_);
    out_.append(buf, static_cast<size_t>(n));
    // Waking waiters lets expect() look at new output at once.
    cv_.notify_all();
    return true;
}

bool PtySession::drain()
{
    for (;;) {
        pollfd fd = {master_, POLLIN, 0};
        // The zero timeout makes the poll answer without waiting. Draining stops when nothing is
        // ready, and returns false only when the stream has closed.
        int r = poll(&fd, 1, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || !(fd.revents & POLLIN))
            return true;
        if (!read_some())
            return false;
    }
}

void PtySession::reader()
{
    for (;;) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // A wake request is served before output. A drain bumps `drains_` under `mu_`, so
        // collect_rest can tell that its own request was served. kQuit or a failed read ends the
        // loop.
        if (fds[1].revents) {
            char request = kQuit;
            if (::read(wake_[0], &request, 1) != 1 || request == kQuit)
                break;
            bool open = drain();
            std::lock_guard<std::mutex> lock(mu_);
            ++drains_;
            cv_.notify_all();
            if (!open)
                break;
            continue;
        }
        // POLLHUP and POLLERR also lead to a read, which returns 0 or an error and ends the loop
        // instead of letting the poll spin.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !read_some())
            break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // `reader_done_` lets waiters stop waiting for drains that will never come.
    reader_done_ = true;
    cv_.notify_all();
}

// Every write the program made to its terminal has returned by the time it has ended. The kernel
// hands those bytes to the master side from a work queue, which a loaded machine may run late, but
// a poll on the master runs that pending work before it answers. So a drain that reads until the
// poll finds nothing has all the program wrote, with no waiting for the output to go quiet.
void PtySession::collect_rest()
{
    std::unique_lock<std::mutex> lock(mu_);
    if (reader_done_)
        return;
    // The lock is held while the request is written. The reader bumps `drains_` only under that
    // lock, and wait_for releases it only once waiting, so the change cannot be missed.
    unsigned before = drains_;
    wake_reader(kDrain);
    // Bounded only in case the reader is stuck; a drain takes no waiting of its own.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reader_done_ || drains_ != before; });
}

std::string PtySession::raw() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
}

std::string PtySession::pending() const
{
    std::string p = plain();
    return plain_cursor_ < p.size() ? p.substr(plain_cursor_) : std::string();
}

bool PtySession::expect(const std::string &text, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool ended = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            std::string p = plain_text(out_);
            // The whole output is converted again each round. The search starts at
            // `plain_cursor_`, so each match must come after the last one: with output "ab ab",
            // expect("ab") succeeds twice and fails a third time.
            size_t at = p.find(text, plain_cursor_);
            if (at != std::string::npos) {
                plain_cursor_ = at + text.size();
                return true;
            }
            if (!ended)
                cv_.wait_for(lock, std::chrono::milliseconds(20));
        }
        // After the program ends, one more search runs on the collected output, and then the call
        // fails even before the deadline.
        if (ended || Clock::now() >= deadline) {
            fail("expected \"" + printable(text) + "\" within " + std::to_string(timeout_ms) +
                 " ms after the text already matched; not found" +
                 (ended ? " (the program ended)" : ""));
            return false;
        }
        // Once the program has ended, what it printed is collected whole and looked at once more.
        if (!running()) {
            collect_rest();
            ended = true;
        }
    }
}

bool PtySession::send(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take part of the bytes, so the loop resumes where it stopped.
        ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failure_ = std::string("write to the terminal failed: ") + strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool PtySession::settings(termios *out) const
{
    return slave_ >= 0 && tcgetattr(slave_, out) == 0;
}

int PtySession::unread_input() const
{
    int n = -1;
    // This counts bytes sent that the program has not read yet. It is -1 without a terminal.
    if (slave_ < 0 || ioctl(slave_, FIONREAD, &n) != 0)
        return -1;
    return n;
}

bool PtySession::running()
{
    if (pid_ <= 0 || reaped_)
        return false;
    // After a reap, `status_` holds the exit status. `reaped_` keeps the process from being waited
    // on twice.
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

bool PtySession::wait_exit(int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (running()) {
        if (Clock::now() >= deadline) {
            // On a timeout the whole group is killed and reaped, so no part of the program
            // outlives the test.
            kill_group(SIGKILL);
            waitpid(pid_, &status_, 0);
            reaped_ = true;
            fail("the program did not end within " + std::to_string(timeout_ms) + " ms; killed");
            return false;
        }
        usleep(5000);
    }
    // After a normal exit, the output still in the kernel is collected, so raw() has all of it.
    collect_rest();
    return true;
}

void PtySession::kill_group(int sig)
{
    // A negative pid signals the process group. Nothing is sent after reaping, since the id may be
    // reused.
    if (pid_ > 0 && !reaped_)
        ::kill(-pid_, sig);
}

void PtySession::settle(int ms)
{
    usleep(static_cast<useconds_t>(ms) * 1000);
}

std::string PtySession::status_text() const
{
    if (pid_ <= 0)
        return "not started";
    if (!reaped_)
        return "running";
    if (WIFEXITED(status_))
        return "exited with status " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_))
        return std::string("killed by signal ") + strsignal(WTERMSIG(status_));
    return "ended oddly";
}

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    // mkdtemp replaces the XXXXXX. On failure `path_` stays empty and the destructor removes
    // nothing.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/romwrite-e2e-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr)
        path_ = buf.data();
}

TempDir::~TempDir()
{
    if (!path_.empty()) {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing.
        std::filesystem::remove_all(path_, ec);
    }
}

std::string termios_difference(const termios &before, const termios &after)
{
    std::ostringstream d;
    // Flags print in hexadecimal. An empty result means every compared field matched.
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
    for (size_t i = 0; i < NCCS; ++i) {
        if (before.c_cc[i] != after.c_cc[i])
            d << "c_cc[" << i << "] " << int(before.c_cc[i]) << " -> " << int(after.c_cc[i])
              << "; ";
    }
    return d.str();
}

}  // namespace testkit
