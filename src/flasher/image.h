// The image file read and decoded once per pass, and the programming of the device's flash from
// that copy.
#ifndef ROMWRITE_IMAGE_H
#define ROMWRITE_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#include <hidapi.h>

#include "system.h"
#include "image_plan.h"
#include "outcome.h"

// Where a pass reads its image, header and payload, before the flash is unlocked: one byte more
// than the largest image the device can address, so that a larger one is known as such, pipes
// included. The pass owns it and lends it to load_image; only the part an image fills is touched.
struct image_buffer {
    uint8_t bytes[IMAGE_HEADER_SIZE + IMAGE_PAYLOAD_MAX + 1];
};

// What a pass holds of its image once read: how much of the pass's buffer the file filled, the
// unlock code and the payload decoded from it (pointing into the buffer), and the file's state
// when it was read.
struct image {
    size_t size;
    const uint8_t *unlock_code;  // IMAGE_UNLOCK_SIZE bytes of the header
    const uint8_t *payload;      // the flash contents, after the header
    size_t payload_len;          // at most IMAGE_PAYLOAD_MAX
    struct image_file_state state;
};

// Opens the image that `path` names, at the start of a pass, into `file`. PASS_OK, or
// PASS_IMAGE_FAILED (said on the screen; then `file` is IMAGE_FILE_NONE) when it cannot be opened.
int open_pass_image(const char *path, image_file *file);

// Makes `file` the file that `path` names now, when it is no longer the one opened: renamed over,
// a symbolic link pointed elsewhere, deleted. PASS_OK, or PASS_IMAGE_CHANGED (said on the screen;
// then `file` is IMAGE_FILE_NONE) when the path names no file that opens.
int reopen_if_replaced(const char *path, image_file *file);

// Reads the whole file from its first byte into `buffer`, and decodes it into `image`: checks the
// header, and that the device can address the whole payload (a regular file's size is checked
// before any byte is read). A regular file must be in the same state after the read as before,
// as long as it said, and still the one `path` names. PASS_OK, PASS_IMAGE_FAILED (unreadable,
// refused, too large: said on the screen) or PASS_IMAGE_CHANGED (said on the screen). `image`
// holds the count read whatever the outcome, and the unlock code and the payload on PASS_OK.
int load_image(const char *path, image_file file, struct image_buffer *buffer, struct image *image);

// Whether the file is still in the state it was read in and still the one `path` names; says so
// on the screen when it is not. PASS_OK or PASS_IMAGE_CHANGED. A pipe is never found changed: it
// was read to its end.
int image_still_unchanged(const char *path, image_file file, const struct image *image);

// Unlocks the flash with the image's unlock code and sends its payload chunk by chunk, one dot
// per chunk, from the image as loaded. PASS_OK or PASS_DEVICE_FAILED (the device refused or went
// away).
int program_image(hid_device *dev, const struct image *image);

#endif
