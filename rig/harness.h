// The one shape every scenario of the guest takes: a Run holds the device (the virtual device's
// bootloader model behind the route's transport), romwrite under a pseudo-terminal, and the first
// thing that went wrong; it ends with one verdict line on standard output:
//   RIG PASS <route>/<scenario>
//   RIG FAIL <route>/<scenario>: <why>
// followed on a failure by the end of romwrite's screen.
#ifndef ROMWRITE_RIG_HARNESS_H
#define ROMWRITE_RIG_HARNESS_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bootloader_model.h"
#include "launch.h"
#include "pty_session.h"
#include "screen_texts.h"
#include "transport.h"

namespace rig {

struct Options {
    std::string route;
    std::string romwrite;
    std::string work = "/tmp";
    std::vector<std::string> scenarios;
};

// Under software emulation everything is slower than on a bench; these bound each wait generously.
constexpr int kShortWait = 10000;
constexpr int kProgrammingWait = 60000;

// romwrite's own texts, as the end-to-end tests know them.
using testkit::bootloader_version;
using testkit::firmware_version;
using testkit::kBanner;
using testkit::kChecking;
using testkit::kCrcOkBox;
using testkit::kDetected;
using testkit::kDisconnect;
using testkit::kFlashEmpty;
using testkit::kProgrammed;
using testkit::kProgrammingError;
using testkit::kProgrammingStart;
using testkit::kStatusNote;
using testkit::kUnlocked;
using testkit::kUnopenableAfterNode;
using testkit::kWrongCrcBox;
using testkit::new_version_box;
using testkit::unopenable;

struct Firmware {
    vdev::Bytes file;     // the image file as romwrite reads it
    vdev::Bytes payload;  // what should end up in the flash
};

Firmware make_firmware(size_t payload_size, uint16_t version, uint32_t seed);

// Counts the kernel's complaints about output reports it dropped because nobody took them in
// time. Any increase during a scenario fails it, even if the flash happened to come out right.
unsigned dropped_report_warnings();

class Run {
public:
    Run(const Options &opt, const std::string &name);
    ~Run();

    // Keeps the first failure: it explains the ones that follow.
    void fail(const std::string &why);
    // Adds a finding after whatever is there already.
    void note(const std::string &finding);
    // Says where the failure so far happened ("pass 12: ...").
    void place(const std::string &where)
    {
        if (!why_.empty())
            why_ = where + ": " + why_;
    }
    bool ok() const { return why_.empty(); }
    const std::string &why() const { return why_; }

    // --- The device ---

    // The bus the device is attached through; the route's own unless set.
    void use_bus(const std::string &bus) { bus_ = bus; }
    // A new bootloader, with an empty flash or one holding `installed`, behind a started
    // transport; the one before goes. The identity's name defaults to "Rig Bootloader" and its
    // serial number to "A17-" and the scenario's name.
    bool attach(const Firmware *installed, DeviceIdentity identity = DeviceIdentity());
    bool plug();
    // Unplugs it; the bootloader loses power as the device would.
    bool unplug();
    void vanish_after_blocks(unsigned count) { transport_->vanish_after_blocks(count); }
    // Only while unplugged: the model is the transport's while the device is attached.
    void ignore_reads_of(uint8_t reg);
    // The device took itself off the bus; it comes back later as if freshly powered.
    void power_cycle_after_vanish();
    const Transport &transport() const { return *transport_; }

    void check_blocks(unsigned expected);
    // Unplugs the device if it is attached, then checks what it took: every frame intact, every
    // reply accepted by the kernel, and `fw`'s payload in the flash.
    void check_flash(const Firmware &fw);

    // --- romwrite ---

    // romwrite with these arguments, or another program, or romwrite run through rig-guest --as
    // with that user and groups, who is named in what fails.
    bool launch(const std::vector<std::string> &args);
    bool launch_program(const std::string &program, const std::vector<std::string> &args);
    bool launch_as(const std::string &uid, const std::string &groups,
                   const std::vector<std::string> &args, const std::string &who = "");
    testkit::PtySession &session() { return *session_; }

    bool expect(const std::string &text, int timeout_ms = kShortWait);
    // The identification screen, as this route's strings should make it.
    bool expect_identity();
    // The screen is cleared and the next pass's banner comes, as after an unplug or a failed pass.
    bool expect_next_pass();
    // Programming from kProgrammingStart to its end message; checks one dot per chunk.
    bool expect_programming(const std::string &end_message, size_t dots);
    // One programming pass of a device that is already plugged in, up to the disconnect plea.
    bool expect_programmed();
    // No new pass may start while the device stays attached after a good pass: it probes the
    // device instead. A pass that skipped the wait would start the next pass with other requests.
    bool expect_waiting_for_unplug();
    // A key ends romwrite with status 0.
    bool quit_with_key();

    // The image file of `fw` in the work directory.
    std::string image_path(const Firmware &fw);

    // Prints the verdict (and on a failure the end of romwrite's screen, then `appendix`), stops
    // romwrite and the device. Returns 0 for a pass, 1 for a failure.
    int report(const std::string &appendix = "");

private:
    void check_device();
    std::string who(const std::string &what) const;

    const Options &opt_;
    std::string name_;
    std::string bus_;
    std::string why_;
    std::string who_;
    unsigned warnings_before_ = 0;
    // Counted on the transport's thread as frames reach the device.
    std::atomic<unsigned> probes_in_a_row_{0};  // presence probes since any other frame
    std::atomic<unsigned> other_frames_{0};
    // The transport after the model: it goes first, so the model outlives every report it hands
    // over.
    std::unique_ptr<vdev::BootloaderModel> model_;
    std::unique_ptr<Transport> transport_;
    std::unique_ptr<testkit::PtySession> session_;
};

// Scenarios of their own files.
int scenario_endurance(const Options &opt);
int scenario_locked_node(const Options &opt);
int scenario_idle_cost(const Options &opt);
int scenario_two_programs(const Options &opt);
int scenario_claim_squatter(const Options &opt);
int scenario_claim_own_network(const Options &opt);
int scenario_claim_stopped(const Options &opt);

}  // namespace rig

#endif
