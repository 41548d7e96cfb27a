// Millisecond pauses, the only way the program waits: between reply polls, discovery rounds,
// presence probes and passes. One implementation per platform, chosen by the build; the fuzz
// targets link their own that returns at once.
#ifndef ROMWRITE_PAUSE_H
#define ROMWRITE_PAUSE_H

// Sleeps for `milliseconds`, resuming after a signal handler has run. Returns at once for 0 or less.
void pause_ms(int milliseconds);

#endif
