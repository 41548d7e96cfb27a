// The one read of the image file per pass, and the programming of the flash from what was read.
#include "image.h"

#include <string.h>

#include "boot.h"
#include "console.h"

// The image being programmed, header and payload, read whole before the flash is unlocked. One
// byte more than the largest image the device can address, so that a larger one is known as
// such, pipes included. Only the part an image fills is ever touched.
static uint8_t image_buffer[IMAGE_HEADER_SIZE + IMAGE_PAYLOAD_MAX + 1];

static int same_state(const struct image_file_state *a, const struct image_file_state *b)
{
    return a->regular == b->regular && a->volume == b->volume && a->index == b->index &&
           a->size == b->size && a->modified_s == b->modified_s &&
           a->modified_ns == b->modified_ns && a->changed_s == b->changed_s &&
           a->changed_ns == b->changed_ns;
}

static int say_changed(void)
{
    console_printf("The image file changed while it was read; it is read again on the next "
                   "pass.\n");
    return PASS_IMAGE_CHANGED;
}

int reopen_if_replaced(const char *path, image_file *file)
{
    if (image_path_names_file(path, *file))
        return PASS_OK;
    close_image(*file);
    *file = open_image(path);
    // Gone, or not to be opened now: the next pass opens it as it then is, or says why it cannot.
    return *file == IMAGE_FILE_NONE ? say_changed() : PASS_OK;
}

int load_image(const char *path, image_file file, struct image *image)
{
    image->bytes = image_buffer;
    image->size = 0;
    struct image_file_state before;
    image_file_state(file, &before);
    // A file's size is known at once: refused before any byte is read.
    if (before.regular && before.size - IMAGE_HEADER_SIZE > IMAGE_PAYLOAD_MAX) {
        console_printf("Image payload of %lld bytes is too large: the device can address at "
                       "most %lld bytes.\n",
                       before.size - IMAGE_HEADER_SIZE, IMAGE_PAYLOAD_MAX);
        return PASS_IMAGE_FAILED;
    }

    size_t got = 0;
    long long n = 0;
    while (got < sizeof image_buffer) {
        n = read_image(file, image_buffer + got, sizeof image_buffer - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    image->size = got;
    // A file that fails to read is no image, whatever else happened to it.
    if (n < 0) {
        console_printf(got < IMAGE_HEADER_SIZE ? "Unable to read the file header.\n"
                                               : "Unable to read the image file.\n");
        return PASS_IMAGE_FAILED;
    }
    image_file_state(file, &image->state);
    if (before.regular &&
        (!same_state(&before, &image->state) || (long long)got != image->state.size ||
         !image_path_names_file(path, file)))
        return say_changed();

    const uint8_t *unlock_code = nullptr;
    if (image_parse_header(image_buffer, got, &unlock_code) < 0) {
        console_printf("Unable to read the file header.\n");
        return PASS_IMAGE_FAILED;
    }
    if (got - IMAGE_HEADER_SIZE > (size_t)IMAGE_PAYLOAD_MAX) {
        console_printf("Image payload is too large: the device can address at most %lld "
                       "bytes.\n",
                       IMAGE_PAYLOAD_MAX);
        return PASS_IMAGE_FAILED;
    }
    return PASS_OK;
}

int image_still_unchanged(const char *path, image_file file, const struct image *image)
{
    if (!image->state.regular)
        return PASS_OK;
    struct image_file_state now;
    image_file_state(file, &now);
    return same_state(&now, &image->state) && image_path_names_file(path, file) ? PASS_OK
                                                                                : say_changed();
}

// Sends the header's unlock code; nonzero when the device reports its flash unlocked.
static int unlock_flash(hid_device *dev, const uint8_t *unlock_code)
{
    uint8_t unlocked = 0;
    return boot_write_register(dev, BOOT_REG_UNLOCK, unlock_code, IMAGE_UNLOCK_SIZE) >= 1 &&
           boot_read_register(dev, BOOT_REG_UNLOCK, &unlocked, 1) >= 1 && unlocked == 1;
}

int program_image(hid_device *dev, const struct image *image)
{
    const uint8_t *unlock_code = nullptr;
    int payload_at = image_parse_header(image->bytes, image->size, &unlock_code);
    if (payload_at < 0)
        return PASS_IMAGE_FAILED;
    const uint8_t *payload = image->bytes + payload_at;
    size_t payload_len = image->size - (size_t)payload_at;

    console_printf("\nUnlocking FLASH...  ");
    if (!unlock_flash(dev, unlock_code)) {
        console_printf("Unable to unlock FLASH\n");
        return PASS_DEVICE_FAILED;
    }
    console_printf("FLASH unlocked\nProgramming FLASH");

    // The chunk is copied out of the image with its padding: past this image's end the buffer
    // may still hold a longer image's bytes.
    uint8_t block[CHUNK_MAX];
    size_t count = image_chunk_count(payload_len);
    for (size_t i = 0; i < count; i++) {
        struct image_chunk chunk = image_chunk_at(payload_len, i);
        if (chunk.wire_len != 0) {
            memcpy(block, payload + chunk.offset, chunk.data_len);
            memset(block + chunk.data_len, 0, chunk.padding);
            if (boot_write_block(dev, BOOT_REG_FLASH_DATA, block, chunk.wire_len,
                                 (uint16_t)chunk.block_address) < 1) {
                console_printf("  FLASH Programming error.\n"
                               "Please detach the device and run the programming utility "
                               "again.\n");
                return PASS_DEVICE_FAILED;
            }
        }
        console_printf(".");
    }
    console_printf("  FLASH Programmed.\nPlease cycle power to the device.\n");
    return PASS_OK;
}
