#include "pause.h"

#include <windows.h>

void pause_ms(int milliseconds)
{
    // A negative length cast to a DWORD would be a pause of weeks, -1 one without end.
    if (milliseconds <= 0)
        return;
    Sleep((DWORD)milliseconds);
}
