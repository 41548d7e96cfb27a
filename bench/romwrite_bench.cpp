// What the program costs, measured: frame building against a plain copy, a whole programming pass
// of a 4 MiB image on the virtual device against the pauses the protocol makes the program take,
// and the idle wait of the production build for a device that never comes. Prints figures only;
// nothing here passes or fails on a time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boot_protocol.h"
#include "boot_copy_add.h"
#include "bootloader_model.h"
#include "firmware_image.h"
#include "image_plan.h"

namespace {

// ---- Frame building ----

// Where the data and the report lie relative to each other: the report's offset within its page
// minus the data's. A copy's speed may depend on it (one C library's string copy stalls when the
// two sit at nearly the same page offset); the frame's must not.
struct Placement {
    const char *name;
    size_t report_ahead;  // bytes, modulo the page
};
const Placement kPlacements[] = {
    {"same_page_offset", 0},
    {"report_64_ahead", 64},
    {"report_64_behind", 4096 - 64},
    {"unrelated", 1111},
};
const size_t kPage = 4096;

alignas(4096) uint8_t data_pages[2 * kPage];
alignas(4096) uint8_t report_pages[2 * kPage];

const uint8_t *placed_data()
{
    for (size_t i = 0; i < BOOT_BLOCK_DATA_MAX; i++)
        data_pages[i] = (uint8_t)(i * 7 + 1);
    return data_pages;
}

uint8_t *placed_report(const Placement &p)
{
    return report_pages + p.report_ahead;
}

void frame_benchmark(benchmark::State &state, boot_copy_add_fn variant, Placement placement)
{
    const uint8_t *data = placed_data();
    uint8_t *report = placed_report(placement);
    for (auto _ : state) {
        benchmark::DoNotOptimize(data);
        size_t n = boot_build_block_using(variant, report, BOOT_REG_FLASH_DATA, data,
                                          BOOT_BLOCK_DATA_MAX, 63);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
}

void copy_benchmark(benchmark::State &state, Placement placement)
{
    const uint8_t *from = placed_data();
    uint8_t *to = placed_report(placement);
    for (auto _ : state) {
        // Through opaque pointers, so that the copy cannot be hoisted out of the loop.
        benchmark::DoNotOptimize(from);
        benchmark::DoNotOptimize(to);
        memcpy(to, from, kPage);
        benchmark::ClobberMemory();
    }
}

std::string frame_name(const char *variant, const Placement &p)
{
    return std::string("BM_Frame/") + variant + "/" + p.name;
}

std::string copy_name(const Placement &p)
{
    return std::string("BM_Copy4KiB/") + p.name;
}

void register_frame_benchmarks(const boot_copy_add *variants, size_t count)
{
    for (const Placement &p : kPlacements) {
        for (size_t w = 0; w < count; w++)
            benchmark::RegisterBenchmark(frame_name(variants[w].name, p).c_str(), frame_benchmark,
                                         variants[w].run, p);
        benchmark::RegisterBenchmark(copy_name(p).c_str(), copy_benchmark, p);
    }
}

// Keeps the CPU nanoseconds per iteration of every benchmark while printing as usual. CPU time,
// not wall time: on a machine shared with other builds the wall clock also counts the time the
// benchmark waited for a core, which says nothing about the code.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            ns[run.benchmark_name()] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns;
};

// ---- Child processes ----

struct Child {
    pid_t pid = -1;
    std::chrono::steady_clock::time_point started;
};

Child spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    Child c;
    c.started = std::chrono::steady_clock::now();
    c.pid = fork();
    if (c.pid == 0) {
        // No terminal: no key can be pressed, nothing is cleared, output goes nowhere.
        setsid();
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        for (const std::string &e : env)
            putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return c;
}

// The peak resident memory of the program itself, from /proc while it still runs. The
// resource usage that wait4 returns would also count the benchmark's own pages, which the child
// held between fork and exec.
long peak_rss_kib(const Child &c)
{
    std::ifstream in("/proc/" + std::to_string(c.pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

rusage end(const Child &c)
{
    kill(c.pid, SIGTERM);
    int status = 0;
    rusage usage{};
    wait4(c.pid, &status, 0, &usage);
    return usage;
}

double seconds(const timeval &t)
{
    return (double)t.tv_sec + (double)t.tv_usec / 1e6;
}

std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

long field(const std::string &line, const std::string &key)
{
    size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? -1 : std::stol(line.substr(at + key.size() + 2));
}

std::string temp_dir()
{
    char name[] = "/tmp/romwrite-bench-XXXXXX";
    const char *dir = mkdtemp(name);
    return dir ? dir : "/tmp";
}

// ---- A programming pass of a 4 MiB image on the virtual device ----

// The virtual device runs in the program's process, so its own work (checking every frame,
// storing the blocks, a CRC-32 over the whole flash at each probe) is part of the pass's wall
// time. The same frames fed to a model here tell how much.
double device_work_ms(const vdev::Bytes &image, unsigned probes)
{
    static uint8_t report[BOOT_REPORT_SIZE];
    auto started = std::chrono::steady_clock::now();
    vdev::BootloaderModel model;
    boot_build_command(report, BOOT_DIR_WRITE, BOOT_REG_UNLOCK, image.data() + 44, 16);
    model.receive(report, sizeof report);
    const uint8_t *payload = image.data() + IMAGE_HEADER_SIZE;
    size_t payload_len = image.size() - IMAGE_HEADER_SIZE;
    static uint8_t chunk[CHUNK_MAX];
    for (size_t i = 0; i < image_chunk_count(payload_len); i++) {
        image_chunk planned = image_chunk_at(payload_len, i);
        if (planned.wire_len == 0)
            continue;
        memset(chunk, 0, sizeof chunk);
        memcpy(chunk, payload + planned.offset, planned.data_len);
        boot_build_block(report, BOOT_REG_FLASH_DATA, chunk, planned.wire_len,
                         (uint16_t)planned.block_address);
        model.receive(report, sizeof report);
    }
    for (unsigned i = 0; i < probes; i++) {
        boot_build_command(report, BOOT_DIR_WRITE, BOOT_REG_CRC, nullptr, 0);
        model.receive(report, sizeof report);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
}

void programming_pass()
{
    std::string dir = temp_dir();
    std::string image = dir + "/fw.bin";
    vdev::Bytes bytes = vdev::make_image(vdev::firmware_payload(0x0102, 4 << 20));
    std::ofstream(image, std::ios::binary)
        .write((const char *)bytes.data(), (std::streamsize)bytes.size());
    // Found at once; gone right after the first presence probe, which the next probe notices.
    std::ofstream(dir + "/scenario.txt") << "device flash=empty unplug-probes=2\n";
    std::string log = dir + "/device.log";
    Child c =
        spawn({ROMWRITE_VIRTUAL_BIN, image},
              {"ROMWRITE_VDEV_SCENARIO=" + dir + "/scenario.txt", "ROMWRITE_VDEV_LOG=" + log});

    // The pass is over once the device's absence has been noticed.
    std::vector<std::string> lines;
    for (int waited = 0; waited < 60000; waited += 5) {
        lines = read_lines(log);
        if (!lines.empty() && lines.back().rfind("gone ", 0) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double process_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - c.started).count();
    long peak_kib = peak_rss_kib(c);
    end(c);

    long opened = -1, gone = -1, reads = 0, probes = 0, blocks = 0;
    for (const std::string &l : lines) {
        if (l.rfind("open ", 0) == 0 && opened < 0)
            opened = field(l, "t");
        if (l.rfind("gone ", 0) == 0) {
            gone = field(l, "t");
            probes++;  // the probe that found the device gone
        }
        if (l.rfind("input ", 0) == 0)
            reads++;
        if (l.rfind("frame ", 0) == 0 && l.find(" dir=block ") != std::string::npos)
            blocks++;
        if (l.rfind("frame ", 0) == 0 && l.find(" dir=write reg=0x82 len=0 ") != std::string::npos)
            probes++;
    }
    probes--;  // the first data-less write to 0x82 is the CRC check, with no pause before it
    // Every reply read is followed by the poll pause (each came on the first read: no empty
    // polls), and every presence probe by the probe pause before it.
    long pauses_ms = reads * BOOT_POLL_PAUSE_MS + probes * 100;
    long pass_ms = gone - opened;
    printf("\nProgramming pass, 4 MiB image on romwrite-virtual (%ld block frames):\n", blocks);
    printf("  wall time of the pass (device opened to device gone): %ld ms\n", pass_ms);
    printf("  pauses the program must take: %ld reply reads x %d ms + %ld presence probes x 100 ms "
           "= %ld ms\n",
           reads, BOOT_POLL_PAUSE_MS, probes, pauses_ms);
    printf("  ratio wall / pauses: %.3f (goal <= 1.1)\n",
           pauses_ms > 0 ? (double)pass_ms / (double)pauses_ms : 0.0);
    // Every write to 0x82 the device took (the check and the probes before the last) ran a CRC.
    double device_ms = device_work_ms(bytes, (unsigned)probes);
    printf("  of the wall time, the virtual device's own work (frames, blocks, CRC-32 at each "
           "probe): %.0f ms\n",
           device_ms);
    printf("  ratio without it: %.3f\n",
           pauses_ms > 0 ? ((double)pass_ms - device_ms) / (double)pauses_ms : 0.0);
    printf("  whole process until then (start-up included): %.0f ms\n", process_s * 1000);
    // The program holds the whole image before it unlocks the device: 4 MiB of this are its own.
    printf("  peak resident memory: %ld KiB (the image read whole and the virtual device's 4 MiB "
           "flash included)\n",
           peak_kib);
    std::string cleanup = "rm -rf '" + dir + "'";
    if (system(cleanup.c_str()) != 0) {
    }
}

// ---- The production build waiting for a device that never comes ----

void idle_wait()
{
    const int wait_s = 10;
    Child c = spawn({ROMWRITE_BIN}, {});
    std::this_thread::sleep_for(std::chrono::seconds(wait_s));
    double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - c.started).count();
    long peak_kib = peak_rss_kib(c);
    rusage usage = end(c);
    double cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    printf("\nromwrite (system hidapi) waiting %.1f s for a device that never comes:\n", wall);
    printf("  CPU: %.3f s user + %.3f s system = %.4f CPU s per wall s, %.3f%% of one core (goal < "
           "0.5%%)\n",
           seconds(usage.ru_utime), seconds(usage.ru_stime), cpu / wall, 100 * cpu / wall);
    printf("  peak resident memory: %ld KiB\n", peak_kib);
}

// The frame figures of one variant of taking in the data: at the unrelated placement and at the
// worst, against the plain copy at the unrelated placement.
void report_frames(const std::map<std::string, double> &ns, const char *variant, bool primary)
{
    const Placement &unrelated = kPlacements[sizeof kPlacements / sizeof kPlacements[0] - 1];
    double frame = ns.at(frame_name(variant, unrelated));
    double copy = ns.at(copy_name(unrelated));
    double worst = 0;
    const char *worst_at = "";
    for (const Placement &p : kPlacements) {
        double t = ns.at(frame_name(variant, p));
        if (t > worst) {
            worst = t;
            worst_at = p.name;
        }
    }
    double ratio = copy > 0 ? frame / copy : 0.0;
    double worst_ratio = copy > 0 ? worst / copy : 0.0;
    printf("Frame building (%s%s): %.0f ns per 4032-byte block frame, %.0f ns at the worst "
           "placement (%s);\n  a 4 KiB copy takes %.0f ns: ratio %.2f, worst %.2f (goal <= 2)\n",
           variant, primary ? ", the program's" : "", frame, worst, worst_at, copy, ratio,
           worst_ratio);
    printf("%s%s ns=%.1f copy_ns=%.1f ratio=%.2f worst_ratio=%.2f\n", "frame",
           primary ? "" : (std::string("_") + variant).c_str(), frame, copy, ratio, worst_ratio);
}

}  // namespace

int main(int argc, char **argv)
{
    // --frames-only: the frame figures alone, as under a user-mode emulator, which cannot start
    // the program's own binaries for the pass and the wait.
    bool frames_only = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--frames-only") == 0) {
            frames_only = true;
            for (int j = i; j < argc; j++)
                argv[j] = argv[j + 1];
            argc--;
            i--;
        }
    }
    boot_copy_add variants[BOOT_COPY_ADD_VARIANTS_MAX];
    size_t variant_count = boot_copy_add_variants(variants);
    register_frame_benchmarks(variants, variant_count);
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    printf("\n");
    if (collector.ns.count(copy_name(kPlacements[0])) == 0) {
        printf("(frame figures not measured: a benchmark filter left them out)\n");
    } else {
        for (size_t w = 0; w < variant_count; w++)
            report_frames(collector.ns, variants[w].name, w == 0);
        // The time one 4096-byte report occupies on a USB 2.0 high-speed interrupt pipe.
        const double wire_ns = 167000;
        const Placement &unrelated = kPlacements[sizeof kPlacements / sizeof kPlacements[0] - 1];
        printf("  %.3f%% of the %.0f us one such frame occupies on the wire (goal < 1%%)\n",
               100 * collector.ns[frame_name(variants[0].name, unrelated)] / wire_ns,
               wire_ns / 1000);
    }
    if (frames_only)
        return 0;
    programming_pass();
    idle_wait();
    return 0;
}
