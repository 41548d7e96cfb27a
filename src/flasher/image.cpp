// The one read of the image file per pass, its decoding, and the programming of the flash from
// what was read.
#include "image.h"

#include <string.h>

#include "boot.h"
#include "console.h"

static int same_state(const struct image_file_state *a, const struct image_file_state *b)
{
    return a->regular == b->regular && a->volume == b->volume && a->index == b->index &&
           a->size == b->size && a->modified_s == b->modified_s &&
           a->modified_ns == b->modified_ns && a->changed_s == b->changed_s &&
           a->changed_ns == b->changed_ns;
}

// What the operator is told of the image file, each in its one message.
enum image_news {
    IMAGE_NOT_OPENED,         // the path names no file that opens at the pass's start
    IMAGE_FILE_TOO_LARGE,     // a regular file's size leaves a payload the device cannot address
    IMAGE_HEADER_UNREADABLE,  // the read failed inside the header, or the header is refused
    IMAGE_FILE_UNREADABLE,    // the read failed after the header
    IMAGE_PAYLOAD_TOO_LARGE,  // a file of no known size held more than the device can address
    IMAGE_CHANGED,            // changed while it was read, or replaced by a file that won't open
};

// The one place where the image's messages are printed: `path` and `payload_size` fill the ones
// that name them. Returns the pass's outcome that goes with the news: a changed file is read
// again on the next pass, any other fault ends the program.
static int say(enum image_news news, const char *path, long long payload_size)
{
    switch (news) {
    case IMAGE_NOT_OPENED: console_printf("Could not open file %s\n", path); break;
    case IMAGE_FILE_TOO_LARGE:
        console_printf("Image payload of %lld bytes is too large: the device can address at "
                       "most %lld bytes.\n",
                       payload_size, IMAGE_PAYLOAD_MAX);
        break;
    case IMAGE_HEADER_UNREADABLE: console_printf("Unable to read the file header.\n"); break;
    case IMAGE_FILE_UNREADABLE: console_printf("Unable to read the image file.\n"); break;
    case IMAGE_PAYLOAD_TOO_LARGE:
        console_printf("Image payload is too large: the device can address at most %lld "
                       "bytes.\n",
                       IMAGE_PAYLOAD_MAX);
        break;
    case IMAGE_CHANGED:
        console_printf("The image file changed while it was read; it is read again on the next "
                       "pass.\n");
        break;
    }
    return news == IMAGE_CHANGED ? PASS_IMAGE_CHANGED : PASS_IMAGE_FAILED;
}

int open_pass_image(const char *path, image_file *file)
{
    *file = open_image(path);
    return *file == IMAGE_FILE_NONE ? say(IMAGE_NOT_OPENED, path, 0) : PASS_OK;
}

int reopen_if_replaced(const char *path, image_file *file)
{
    if (image_path_names_file(path, *file))
        return PASS_OK;
    close_image(*file);
    *file = open_image(path);
    // Gone, or not to be opened now: the next pass opens it as it then is, or says why it cannot.
    return *file == IMAGE_FILE_NONE ? say(IMAGE_CHANGED, path, 0) : PASS_OK;
}

int load_image(const char *path, image_file file, struct image_buffer *buffer, struct image *image)
{
    *image = {};
    struct image_file_state before;
    image_file_state(file, &before);
    // A file's size is known at once: refused before any byte is read.
    if (before.regular && before.size - IMAGE_HEADER_SIZE > IMAGE_PAYLOAD_MAX)
        return say(IMAGE_FILE_TOO_LARGE, path, before.size - IMAGE_HEADER_SIZE);

    size_t got = 0;
    long long n = 0;
    while (got < sizeof buffer->bytes) {
        n = read_image(file, buffer->bytes + got, sizeof buffer->bytes - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    image->size = got;
    // A file that fails to read is no image, whatever else happened to it.
    if (n < 0)
        return say(got < IMAGE_HEADER_SIZE ? IMAGE_HEADER_UNREADABLE : IMAGE_FILE_UNREADABLE, path,
                   0);
    image_file_state(file, &image->state);
    if (before.regular &&
        (!same_state(&before, &image->state) || (long long)got != image->state.size ||
         !image_path_names_file(path, file)))
        return say(IMAGE_CHANGED, path, 0);

    const uint8_t *unlock_code = nullptr;
    int payload_at = image_parse_header(buffer->bytes, got, &unlock_code);
    if (payload_at < 0)
        return say(IMAGE_HEADER_UNREADABLE, path, 0);
    if (got - (size_t)payload_at > (size_t)IMAGE_PAYLOAD_MAX)
        return say(IMAGE_PAYLOAD_TOO_LARGE, path, 0);
    image->unlock_code = unlock_code;
    image->payload = buffer->bytes + payload_at;
    image->payload_len = got - (size_t)payload_at;
    return PASS_OK;
}

int image_still_unchanged(const char *path, image_file file, const struct image *image)
{
    if (!image->state.regular)
        return PASS_OK;
    struct image_file_state now;
    image_file_state(file, &now);
    return same_state(&now, &image->state) && image_path_names_file(path, file)
               ? PASS_OK
               : say(IMAGE_CHANGED, path, 0);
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
    console_printf("\nUnlocking FLASH...  ");
    if (!unlock_flash(dev, image->unlock_code)) {
        console_printf("Unable to unlock FLASH\n");
        return PASS_DEVICE_FAILED;
    }
    console_printf("FLASH unlocked\nProgramming FLASH");

    // The chunk is copied out of the image with its padding: past this image's end the buffer
    // may still hold a longer image's bytes.
    uint8_t block[CHUNK_MAX];
    size_t count = image_chunk_count(image->payload_len);
    for (size_t i = 0; i < count; i++) {
        struct image_chunk chunk = image_chunk_at(image->payload_len, i);
        if (chunk.wire_len != 0) {
            memcpy(block, image->payload + chunk.offset, chunk.data_len);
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
