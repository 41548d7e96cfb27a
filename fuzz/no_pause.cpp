// The link pauses 10 ms after every reply read and the pass loop waits between probes. Under the
// fuzzer and the corpus replay those pauses only slow each input down, so this pause returns at
// once; being linked ahead of the libraries, it takes the place of the platform's.
#include "system.h"

void pause_ms(int) {}
