// The guest's scenario harness (harness.h): the firmware images, attaching, plugging and
// unplugging the device, running romwrite, and the run's verdict and notes.
#include "harness.h"

#include <sys/klog.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "firmware_image.h"
#include "images.h"

namespace rig {

namespace {

// Major number from the high byte, minor from the low one: 0x0102 gives "1.2".
std::string version_text(uint16_t v)
{
    return std::to_string(v >> 8) + "." + std::to_string(v & 0xFF);
}

size_t count_char(const std::string &s, char c)
{
    size_t n = 0;
    for (char x : s)
        n += x == c;
    return n;
}

}  // namespace

Firmware make_firmware(size_t payload_size, uint16_t version, uint32_t seed)
{
    Firmware fw;
    fw.payload = vdev::firmware_payload(version, payload_size, seed);
    fw.file = vdev::make_image(fw.payload);
    return fw;
}

// Reads the whole kernel log and counts every "Output queue is full" in it, old ones included, so
// a caller compares two counts. When the log's size or contents cannot be read it returns 0.
unsigned dropped_report_warnings()
{
    int size = klogctl(10 /* SYSLOG_ACTION_SIZE_BUFFER */, nullptr, 0);
    if (size <= 0)
        return 0;
    std::string buf(static_cast<size_t>(size), '\0');
    int n = klogctl(3 /* SYSLOG_ACTION_READ_ALL */, &buf[0], size);
    if (n <= 0)
        return 0;
    buf.resize(static_cast<size_t>(n));
    unsigned count = 0;
    // Searching again from one past the last find counts each occurrence once.
    for (size_t at = buf.find("Output queue is full"); at != std::string::npos;
         at = buf.find("Output queue is full", at + 1)) {
        ++count;
    }
    return count;
}

// The warnings already in the log are counted here, so report() blames this scenario only for the
// ones that come after.
Run::Run(const Options &opt, const std::string &name)
    : opt_(opt), name_(name), bus_(opt.route), warnings_before_(dropped_report_warnings())
{
}

Run::~Run()
{
    // Kills romwrite's whole process group, so nothing it started outlives the run.
    if (session_ && session_->running())
        session_->kill_group(9);
}

void Run::fail(const std::string &why)
{
    if (why_.empty())
        why_ = why;
}

void Run::note(const std::string &finding)
{
    why_ += (why_.empty() ? "" : "; ") + finding;
}

std::string Run::who(const std::string &what) const
{
    return who_.empty() ? what : "romwrite run by " + who_ + ": " + what;
}

bool Run::attach(const Firmware *installed, DeviceIdentity identity)
{
    if (identity.name.empty())
        identity.name = "Rig Bootloader";
    if (identity.serial.empty())
        identity.serial = "A17-" + name_;
    // The old transport goes before the model is replaced: its handler holds a pointer to the old
    // model and could still be passing it reports.
    transport_.reset();
    vdev::Config config;
    if (installed)
        config.initial_flash = installed->payload;
    model_ = std::make_unique<vdev::BootloaderModel>(config);
    probes_in_a_row_ = 0;
    other_frames_ = 0;
    vdev::BootloaderModel *model = model_.get();
    // Runs on the transport's thread. A frame counts as a presence probe when the model's probe
    // counter moved while taking it; any other frame ends the run of probes and is counted apart.
    ReportHandler handler = [this, model](const Report &r) {
        unsigned probes = model->counters().probes;
        std::vector<Report> replies = model->receive(r.data(), r.size());
        if (model->counters().probes != probes) {
            ++probes_in_a_row_;
        } else {
            probes_in_a_row_ = 0;
            ++other_frames_;
        }
        return replies;
    };
    transport_ = make_route_transport(bus_, identity, handler);
    if (!transport_) {
        fail("unknown route " + bus_);
        return false;
    }
    if (!transport_->start()) {
        fail("device side did not start: " + transport_->error());
        return false;
    }
    return true;
}

bool Run::plug()
{
    if (!ok())
        return false;
    if (!transport_->plug()) {
        fail("could not plug the device in: " + transport_->error());
        return false;
    }
    return true;
}

// Not guarded by ok(), so a scenario that has already failed can still take the device off the
// bus.
bool Run::unplug()
{
    if (!transport_->unplug()) {
        fail("could not unplug the device: " + transport_->error());
        return false;
    }
    // Power goes only after the transport has let go, as on a real unplug.
    model_->power_cycle();
    return true;
}

void Run::ignore_reads_of(uint8_t reg)
{
    vdev::ReplyFault fault;
    fault.kind = vdev::ReplyKind::NoReply;
    fault.when.reg = reg;
    model_->add_fault(fault);
}

void Run::power_cycle_after_vanish()
{
    if (transport_->plugged()) {
        fail("the device was still attached after it should have vanished");
        return;
    }
    model_->power_cycle();
}

void Run::check_blocks(unsigned expected)
{
    if (!ok())
        return;
    unsigned got = transport_->counters().block_reports;
    if (got != expected) {
        fail("the device took " + std::to_string(got) + " flash blocks, expected " +
             std::to_string(expected));
    }
}

void Run::check_device()
{
    // Without a transport (attach never got that far) there is nothing to check. A transport
    // always comes with a model, since attach makes the model first.
    if (!transport_)
        return;
    BridgeCounters c = transport_->counters();
    // Through fail() these findings count only when nothing else failed first.
    if (c.input_errors != 0)
        fail(std::to_string(c.input_errors) + " replies were refused by the kernel");
    if (!transport_->error().empty())
        fail(transport_->error());
    unsigned malformed = model_->counters().violations;
    if (malformed != 0) {
        fail(std::to_string(malformed) +
             " frames the device found malformed (damaged on the way, or built wrong)");
    }
}

void Run::check_flash(const Firmware &fw)
{
    if (!ok())
        return;
    // Unplugging first leaves the device with no further frames coming while the flash is read.
    if (transport_->plugged() && !unplug())
        return;
    check_device();
    // Only the payload's length from offset 0 is compared; anything the flash holds beyond that is
    // not checked.
    if (ok() && model_->flash(0, fw.payload.size()) != fw.payload)
        fail("the flash does not hold the payload");
}

bool Run::launch(const std::vector<std::string> &args)
{
    return launch_program(opt_.romwrite, args);
}

bool Run::launch_program(const std::string &program, const std::vector<std::string> &args)
{
    if (!ok())
        return false;
    // A romwrite still running from an earlier launch is killed first, so only one program drives
    // the device.
    if (session_ && session_->running())
        session_->kill_group(9);
    testkit::Launch launch;
    launch.host = testkit::Host::guest;
    launch.program = program;
    launch.args = args;
    launch.cwd = opt_.work;
    session_ = std::make_unique<testkit::PtySession>(testkit::session_options(launch));
    if (!session_->start()) {
        fail(who("romwrite did not start: " + session_->failure()));
        return false;
    }
    return true;
}

bool Run::launch_as(const std::string &uid, const std::string &groups,
                    const std::vector<std::string> &args, const std::string &who)
{
    who_ = who;
    std::vector<std::string> all = {"--as", uid, groups, opt_.romwrite};
    all.insert(all.end(), args.begin(), args.end());
    // This same executable is started with --as and the user and groups, and it runs romwrite in
    // turn; who_ then names that user in every failure.
    return launch_program("/proc/self/exe", all);
}

bool Run::expect(const std::string &text, int timeout_ms)
{
    if (!ok())
        return false;
    if (!session_->expect(text, timeout_ms)) {
        fail(who(session_->failure()));
        return false;
    }
    return true;
}

bool Run::expect_identity()
{
    return expect(testkit::identity(transport_->expected_manufacturer(),
                                    transport_->expected_product(),
                                    transport_->expected_serial())) &&
           expect(bootloader_version(version_text(model_->bootloader_version())));
}

bool Run::expect_next_pass()
{
    if (!expect(kBanner))
        return false;
    // The raw output is split into screens; if the last one opens with the banner, the screen was
    // cleared just before the pass began.
    std::vector<std::string> shots = testkit::screens(session_->raw());
    if (shots.empty() || shots.back().rfind(kBanner, 0) != 0) {
        fail("the next pass did not start on a cleared screen");
        return false;
    }
    return true;
}

bool Run::expect_programming(const std::string &end_message, size_t dots)
{
    const std::string start_message = kProgrammingStart;
    if (!expect(kUnlocked))
        return false;
    if (!expect(end_message, kProgrammingWait))
        return false;
    std::string plain = session_->plain();
    // The dots are taken from the last start message before the last end message. With dots = 3,
    // "Programming start...Programmed" leaves "..." between them and passes; one dot more or less
    // fails.
    size_t end = plain.rfind(end_message);
    size_t start = plain.rfind(start_message, end) + start_message.size();
    std::string between = plain.substr(start, end - start);
    if (between != std::string(dots, '.')) {
        fail("expected " + std::to_string(dots) + " progress dots, got " +
             std::to_string(count_char(between, '.')) + " in \"" + between.substr(0, 40) + "\"");
        return false;
    }
    return true;
}

bool Run::expect_programmed()
{
    // The && chain stops at the first text that does not come, and that one is the failure kept.
    return expect(kDetected) && expect(kProgrammingStart) &&
           expect(kProgrammed, kProgrammingWait) && expect(kCrcOkBox) && expect(kDisconnect);
}

bool Run::expect_waiting_for_unplug()
{
    if (!ok())
        return false;
    // Frames seen before this call do not count against the wait; only frames other than probes
    // that arrive from now on do.
    unsigned others = other_frames_;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kShortWait);
    // The loop ends on two probes in a row, on any other frame, or on the time limit, whichever
    // comes first.
    while (probes_in_a_row_ < 2 && other_frames_ == others) {
        if (std::chrono::steady_clock::now() >= give_up) {
            fail("no presence probes after the pass");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A banner still waiting in unread output would mean a new pass began without a single frame
    // to show for it yet.
    if (other_frames_ != others || session_->pending().find(kBanner) != std::string::npos) {
        fail("a new pass started although the device was still attached");
        return false;
    }
    return true;
}

bool Run::quit_with_key()
{
    if (!ok())
        return false;
    // Any key should end it; "q" is simply the one sent.
    session_->send("q");
    if (!session_->wait_exit(kShortWait)) {
        fail(who("romwrite did not end after a key: " + session_->failure()));
        return false;
    }
    if (!session_->exited() || session_->exit_code() != 0) {
        fail(who("romwrite ended with " + session_->status_text()));
        return false;
    }
    return true;
}

std::string Run::image_path(const Firmware &fw)
{
    // Named after the scenario, so runs in the same work directory do not overwrite each other's
    // images. The path is returned even if writing failed, with the failure recorded.
    std::string path = opt_.work + "/" + name_ + ".img";
    if (!testkit::write_file(path, fw.file))
        fail("cannot write " + path);
    return path;
}

int Run::report(const std::string &appendix)
{
    // Lost reports explain most other symptoms (wrong CRC, extra dots), so they lead.
    unsigned drops = dropped_report_warnings() - warnings_before_;
    if (drops != 0) {
        std::string first = why_;
        why_ = "the kernel dropped output reports (" + std::to_string(drops) +
               " \"Output queue is full\" warnings)";
        if (!first.empty())
            why_ += "; then: " + first;
    }
    // Checked last, so a device-side finding is kept only if nothing explained the failure
    // earlier.
    check_device();
    if (why_.empty()) {
        std::printf("RIG PASS %s/%s\n", opt_.route.c_str(), name_.c_str());
    } else {
        // One line; the screen follows below.
        std::string line = why_.substr(0, 400);
        for (char &c : line) {
            if (c == '\n' || c == '\r')
                c = ' ';
        }
        std::printf("RIG FAIL %s/%s: %s\n", opt_.route.c_str(), name_.c_str(), line.c_str());
        if (session_) {
            std::string tail = session_->plain();
            // Only the last 1500 characters of the screen, where the failure shows.
            if (tail.size() > 1500)
                tail = tail.substr(tail.size() - 1500);
            std::printf("---- romwrite's screen, last part ----\n%s\n---- end ----\n",
                        tail.c_str());
        }
        std::printf("%s", appendix.c_str());
    }
    std::fflush(stdout);
    if (session_ && session_->running())
        session_->kill_group(9);
    // The session goes before the transport, so romwrite is gone before the device is; the model
    // stays until the Run itself is destroyed.
    session_.reset();
    transport_.reset();
    return ok() ? 0 : 1;
}

}  // namespace rig
