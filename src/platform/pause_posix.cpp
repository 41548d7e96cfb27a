/*
 * Pauses with nanosleep, sleeping on for the time left whenever a signal cuts it short.
 */
#include "pause.h"

#include <time.h>

void pause_ms(int milliseconds)
{
    // For example, 1500 ms becomes 1 s plus 500000000 ns.
    struct timespec pause = {milliseconds / 1000, (long)(milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
}
