// The pass loop: one pass per device connection, from the wait for a device to its unplugging.
#ifndef ROMWRITE_PASS_H
#define ROMWRITE_PASS_H

#include "outcome.h"

enum {
    DISCOVERY_PAUSE_MS = 200,   // between attempts to open a device
    PRESENCE_PAUSE_MS = 100,    // between presence probes while waiting for unplugging
    NEXT_PASS_PAUSE_MS = 1000,  // between one pass and the next
};

// What the program does once a pass is over.
enum after_pass {
    AFTER_PASS_WAIT_FOR_DEVICE,  // start the next pass: wait for the next device
    AFTER_PASS_EXIT,             // end the program
};

struct image_buffer;

// One pass; `image_path` is null in status mode. The image is read into `image_buffer`, which
// lasts from one pass to the next.
enum after_pass run_pass(const char *image_path, struct image_buffer *image_buffer);

#endif
