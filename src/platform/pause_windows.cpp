/*
 * Pauses with the Win32 Sleep call, which takes milliseconds directly.
 */
#include "pause.h"

#include <windows.h>

void pause_ms(int milliseconds)
{
    Sleep((DWORD)milliseconds);
}
