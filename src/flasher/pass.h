// The pass loop: one pass per device connection, from the wait for a device to its unplugging.
#ifndef ROMWRITE_PASS_H
#define ROMWRITE_PASS_H

#include "outcome.h"

enum {
    PASS_STRING_MAX = 256,      // wide characters in the device string buffer
    DISCOVERY_PAUSE_MS = 200,   // between attempts to open a device
    PRESENCE_PAUSE_MS = 100,    // between presence probes while waiting for unplugging
    NEXT_PASS_PAUSE_MS = 1000,  // between one pass and the next
};

// What the program does after a pass.
enum pass_next {
    PASS_NEXT_DEVICE,  // wait for the next device
    PASS_NEXT_END,     // end the program
};

// One pass; `image_path` is null in status mode.
enum pass_next run_pass(const char *image_path);

#endif
