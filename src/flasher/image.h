// The image file read once per pass, and the programming of the device's flash from that copy.
#ifndef ROMWRITE_IMAGE_H
#define ROMWRITE_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#include <hidapi.h>

#include "system.h"
#include "image_plan.h"
#include "outcome.h"

// What a pass holds of its image once read: the whole file, header and payload, in the pass's
// buffer, and the file's state when it was read.
struct image {
    const uint8_t *bytes;
    size_t size;
    struct image_file_state state;
};

// Makes `file` the file that `path` names now, when it is no longer the one opened: renamed over,
// a symbolic link pointed elsewhere, deleted. PASS_OK, or PASS_IMAGE_CHANGED (said on the screen;
// then `file` is IMAGE_FILE_NONE) when the path names no file that opens.
int reopen_if_replaced(const char *path, image_file *file);

// Reads the whole file from its first byte into the pass's buffer and checks the header, and
// that the device can address the whole payload (a regular file's size is checked before any
// byte is read). A regular file must be in the same state after the read as before, as long
// as it said, and still the one `path` names. PASS_OK, PASS_IMAGE_FAILED (unreadable, refused,
// too large: said on the screen) or PASS_IMAGE_CHANGED (said on the screen).
int load_image(const char *path, image_file file, struct image *image);

// Whether the file is still in the state it was read in and still the one `path` names; says so
// on the screen when it is not. PASS_OK or PASS_IMAGE_CHANGED. A pipe is never found changed: it
// was read to its end.
int image_still_unchanged(const char *path, image_file file, const struct image *image);

// Unlocks the flash with the header's code and sends the payload chunk by chunk, one dot per
// chunk, from the image as read. PASS_OK or PASS_DEVICE_FAILED (the device refused or went away).
int program_image(hid_device *dev, const struct image *image);

#endif
