#include "pause.h"

#include <errno.h>
#include <time.h>

void pause_ms(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    struct timespec pause = {milliseconds / 1000, (long)(milliseconds % 1000) * 1000000L};
    // Only a signal handler cuts the sleep short, and then the rest is slept. Any other error
    // would come back at once on every retry.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}
