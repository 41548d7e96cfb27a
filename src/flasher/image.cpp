// The image file and flash programming: header check, unlock, and the payload in block frames.
#include "image.h"

#include <errno.h>
#include <string.h>

#include "console.h"
#include "system.h"

// The payload of the image being programmed, read whole before the flash is unlocked. One byte
// more than the device can address, so that a larger image is known as such, pipes included.
static uint8_t payload[IMAGE_PAYLOAD_MAX + 1];

int check_image_header(FILE *file, uint8_t *header)
{
    size_t got = fread(header, 1, IMAGE_HEADER_SIZE, file);
    if (got < IMAGE_HEADER_SIZE || header[0] != IMAGE_FORMAT_MARKER) {
        console_printf("Unable to read the file header.\n");
        return PASS_IMAGE_FAILED;
    }
    // A file's size is known at once: refused before any frame is sent.
    long long size = regular_file_size(file);
    if (size >= 0 && size - IMAGE_HEADER_SIZE > IMAGE_PAYLOAD_MAX) {
        console_printf("Image payload of %lld bytes is too large: the device can address at "
                       "most %lld bytes.\n",
                       size - IMAGE_HEADER_SIZE, IMAGE_PAYLOAD_MAX);
        return PASS_IMAGE_FAILED;
    }
    return PASS_OK;
}

// Reads the rest of `file` into the payload buffer, at most its size. The count read, or -1 on
// a read error. A pipe keeps this waiting for as long as its writer keeps it open.
static long long read_payload(FILE *file)
{
    long long got = 0;
    while (got < (long long)sizeof payload) {
        errno = 0;
        got += (long long)fread(payload + got, 1, sizeof payload - (size_t)got, file);
        if (feof(file))
            break;
        if (ferror(file)) {
            // A signal handler that ran (the terminal handed back on a stop) is no read error.
            if (errno != EINTR)
                return -1;
            clearerr(file);
        }
    }
    return got;
}

// Sends the header's unlock code; nonzero when the device reports its flash unlocked.
static int unlock_flash(hid_device *dev, const uint8_t *header)
{
    uint8_t unlocked = 0;
    return boot_write_register(dev, BOOT_REG_UNLOCK, header + IMAGE_UNLOCK_OFFSET,
                               IMAGE_UNLOCK_SIZE) >= 1 &&
           boot_read_register(dev, BOOT_REG_UNLOCK, &unlocked, 1) >= 1 && unlocked == 1;
}

int program_image(hid_device *dev, FILE *file, const uint8_t *header)
{
    // The whole image is in hand before the device is touched: a file replaced or cut short
    // during the pass, a pipe whose writer stalls or fails, can never leave the flash unlocked
    // with part of an image written.
    long long size = read_payload(file);
    if (size < 0) {
        console_printf("Unable to read the image file.\n");
        return PASS_IMAGE_FAILED;
    }
    if (size > IMAGE_PAYLOAD_MAX) {
        console_printf("Image payload is too large: the device can address at most %lld "
                       "bytes.\n",
                       IMAGE_PAYLOAD_MAX);
        return PASS_IMAGE_FAILED;
    }

    console_printf("\nUnlocking FLASH...  ");
    if (!unlock_flash(dev, header)) {
        console_printf("Unable to unlock FLASH\n");
        return PASS_DEVICE_FAILED;
    }
    console_printf("FLASH unlocked\nProgramming FLASH");

    // Chunk by chunk, as the file would have been read: `taken` counts the payload bytes used,
    // `offset` the bytes sent; every chunk but the last is a full CHUNK_MAX. The loop ends on a
    // chunk that rounds up to less than CHUNK_MAX; one that rounds up to exactly CHUNK_MAX (a
    // 4,000-byte payload) is followed, as a payload of whole chunks is, by an empty one that sends
    // nothing but gets its dot.
    // The last chunk is sent rounded up to whole BLOCK_UNITs, padded with zeros; it is copied
    // out of the payload buffer, which may still hold a longer image's bytes past this one's end.
    uint8_t chunk[CHUNK_MAX];
    long long taken = 0;
    for (long long offset = 0;; offset += CHUNK_MAX) {
        long long left = size - taken;
        size_t got = left < CHUNK_MAX ? (size_t)left : (size_t)CHUNK_MAX;
        memset(chunk, 0, sizeof chunk);
        memcpy(chunk, payload + taken, got);
        taken += (long long)got;
        size_t len = (got + BLOCK_UNIT - 1) & ~(size_t)(BLOCK_UNIT - 1);
        if (len != 0 && boot_write_block(dev, BOOT_REG_FLASH_DATA, chunk, len,
                                         (uint16_t)(offset / BLOCK_UNIT)) < 1) {
            console_printf("  FLASH Programming error.\n"
                           "Please detach the device and run the programming utility again.\n");
            return PASS_DEVICE_FAILED;
        }
        console_printf(".");
        if (len < CHUNK_MAX) {
            console_printf("  FLASH Programmed.\nPlease cycle power to the device.\n");
            return PASS_OK;
        }
    }
}
