// Arbitrary image file contents through the header check and the programming loop, against the
// virtual device in this process. The file is a memfd, so its size is known as a real file's is.
//
// What must hold whatever the file holds: a refused header touches nothing; a wrong unlock code
// sends no block; a pass reported as programmed left exactly the payload in the device's flash,
// padded with zeros to whole 64-byte units.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <hidapi.h>

#include "image.h"
#include "outcome.h"
#include "vdev.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

// The program's console output is not wanted here; standard output is pointed at /dev/null for
// the length of one input and put back afterwards.
struct Quiet {
    Quiet()
    {
        fflush(stdout);
        saved = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~Quiet()
    {
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    int saved;
};

// A flash big enough for every payload the fuzzer tries, small enough to set up for each input.
constexpr size_t kFlashSize = 1 << 15;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int memfd = memfd_create("image", MFD_CLOEXEC);
    check(memfd >= 0);
    check(ftruncate(memfd, 0) == 0);
    check(size == 0 || pwrite(memfd, data, size, 0) == (ssize_t)size);
    check(lseek(memfd, 0, SEEK_SET) == 0);

    vdev::reset();
    vdev::DevicePlan plan;
    plan.config.flash_size = kFlashSize;
    int number = vdev::plug(plan);
    hid_device *dev = hid_open(vdev::kPrimaryVendor, vdev::kPrimaryProduct, nullptr);
    check(dev != nullptr);
    hid_set_nonblocking(dev, 1);
    const vdev::BootloaderModel *model = vdev::model(number);

    static struct image_buffer buffer;
    struct image image = {};
    int load_outcome, outcome = -1;
    {
        Quiet quiet;
        // The memfd's own name in this process, so that the path names the open file.
        static const std::string path = "/proc/self/fd/" + std::to_string(memfd);
        load_outcome = load_image(path.c_str(), memfd, &buffer, &image);
        if (load_outcome == PASS_OK)
            outcome = program_image(dev, &image);
    }

    // The image format written out here, not taken from the program: a header is 196 bytes
    // opening with 1, the unlock code is bytes 44 to 59, and no input the fuzzer makes comes near
    // the largest payload.
    bool header_good = size >= 196 && data[0] == 1;
    check((load_outcome == PASS_OK) == header_good);
    check(load_outcome != PASS_IMAGE_CHANGED);
    const vdev::Counters &counted = model->counters();
    if (!header_good) {
        check(counted.frames == 0);
    } else {
        bool code_good = memcmp(data + 44, vdev::kDefaultUnlockCode.data(), 16) == 0;
        size_t payload = size - 196;
        if (!code_good) {
            check(outcome == PASS_DEVICE_FAILED && counted.blocks == 0);
        } else if (payload + 64 <= kFlashSize) {
            check(outcome == PASS_OK);
            check(counted.violations == 0 && !model->programming_error());
            // The device holds the payload and zeros up to the end of its last 64-byte unit.
            size_t padded = (payload + 63) / 64 * 64;
            check(model->programmed_extent() == padded);
            const vdev::Bytes &flash = model->flash();
            check(std::equal(data + 196, data + size, flash.begin()));
            for (size_t i = payload; i < padded; i++)
                check(flash[i] == 0);
        }
    }
    hid_close(dev);
    return 0;
}
