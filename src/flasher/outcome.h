// How a pass is going, as the phases report it to the pass loop.
#ifndef ROMWRITE_OUTCOME_H
#define ROMWRITE_OUTCOME_H

// A device that did not answer as required is retried on the next pass, and so is an image file
// that changed while the pass read it; an unusable image ends the program after the pass.
enum {
    PASS_OK = 0,
    PASS_DEVICE_FAILED = 1,
    PASS_IMAGE_FAILED = 2,
    PASS_IMAGE_CHANGED = 3,
};

#endif
