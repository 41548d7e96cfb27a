// The virtual production line over a shift, in seconds: the backend set up as romwrite-virtual
// sets it up (from the environment, with the built-in line), and a thousand devices served
// through hidapi with the link's own transactions, as the pass loop serves them but without its
// pauses. Resident memory after the thousandth device must be close to what it was after the
// tenth: a device that has left gives back what it held.
#include "boot.h"
#include "device_ids.h"
#include "firmware_image.h"
#include "image_plan.h"
#include "resident.h"
#include "system.h"
#include "vdev.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// The link pauses 10 ms after every reply read; a thousand devices do not need the breathing
// space, and this takes the place of the platform's pause.
void pause_ms(int) {}

namespace {

// Resident memory in KiB, or -1 where /proc is not there to say.
long resident_kib()
{
    return testkit::resident_memory("self").all_kib;
}

// The next device on the line, as the pass loop finds it: each identity of the table in order,
// until one is there.
hid_device *next_device()
{
    for (int attempt = 0; attempt < 100; attempt++) {
        for (device_id id : DEVICE_IDS)
            if (hid_device *d = hid_open(id.vendor, id.product, nullptr))
                return d;
    }
    return nullptr;
}

// One programming pass and the wait for the device to leave. Returns the CRC verdict byte.
int serve(hid_device *dev, const vdev::Bytes &payload)
{
    wchar_t text[256];
    hid_get_manufacturer_string(dev, text, 255);
    hid_get_product_string(dev, text, 255);
    hid_get_serial_number_string(dev, text, 255);
    hid_set_nonblocking(dev, 1);
    uint16_t version = 0;
    boot_read_word(dev, BOOT_REG_BOOTLOADER_VERSION, &version);
    boot_read_word(dev, BOOT_REG_FIRMWARE_VERSION, &version);
    boot_write_register(dev, BOOT_REG_UNLOCK, vdev::kDefaultUnlockCode.data(), 16);
    uint8_t unlocked = 0;
    boot_read_register(dev, BOOT_REG_UNLOCK, &unlocked, 1);
    for (size_t i = 0; i < image_chunk_count(payload.size()); i++) {
        image_chunk chunk = image_chunk_at(payload.size(), i);
        if (chunk.wire_len == 0)
            continue;
        uint8_t block[CHUNK_MAX] = {};
        std::copy_n(payload.begin() + (std::ptrdiff_t)chunk.offset, chunk.data_len, block);
        boot_write_block(dev, BOOT_REG_FLASH_DATA, block, chunk.wire_len,
                         (uint16_t)chunk.block_address);
    }
    boot_write_register(dev, BOOT_REG_CRC, nullptr, 0);
    uint8_t verdict = 0xAA;
    boot_read_register(dev, BOOT_REG_CRC, &verdict, 1);
    boot_read_word(dev, BOOT_REG_FIRMWARE_VERSION, &version);
    for (int probe = 0; probe < 100; probe++)
        if (boot_write_register(dev, BOOT_REG_CRC, nullptr, 0) < 0)
            break;
    hid_close(dev);
    return verdict;
}

TEST(VdevEndurance, AThousandDevicesCostNoMoreThanTen)
{
    if (resident_kib() < 0)
        GTEST_SKIP() << "no /proc/self/status to read resident memory from";
    // Nothing named: the built-in line, no log file, no flash files, as the demo runs.
    for (const char *name :
         {"ROMWRITE_VDEV_SCENARIO", "ROMWRITE_VDEV_LOG", "ROMWRITE_VDEV_FLASH_DIR"})
        ASSERT_EQ(std::getenv(name), nullptr)
            << name << " is set; this test wants the demo's setup";
    // The sample image the demo programs.
    const vdev::Bytes payload = vdev::firmware_payload(0x0207, 262144);
    ASSERT_EQ(hid_init(), 0);

    long after_10 = 0, after_1000 = 0;
    int good = 0;
    for (int served = 1; served <= 1000; served++) {
        hid_device *dev = next_device();
        ASSERT_NE(dev, nullptr) << "device " << served << " never came";
        good += serve(dev, payload) == 1;
        if (served == 10)
            after_10 = resident_kib();
    }
    after_1000 = resident_kib();
    hid_exit();

    std::printf("resident memory: %ld KiB after 10 devices, %ld KiB after 1000 (%+ld KiB)\n",
                after_10, after_1000, after_1000 - after_10);
    EXPECT_EQ(good, 1000) << "every device was programmed and verified";
    EXPECT_LE(after_1000 - after_10, 2048) << "KiB kept for 990 devices that have left";
    EXPECT_EQ(vdev::model(1), nullptr);
}

}  // namespace
