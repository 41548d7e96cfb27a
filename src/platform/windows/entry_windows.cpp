// The command line as Windows keeps it, in UTF-16. The narrow one that main would get is made
// with best-fit mapping into the ANSI code page: a name outside that code page would arrive as a
// look-alike ("fw-ā.bin" as "fw-a.bin") and open another file, or as question marks.
#include <windows.h>

#include "system.h"
#include "wide_text.h"

enum {
    ARGUMENTS_MAX = 3,  // the program's name and enough to tell one argument from more
    ARGUMENT_BYTES_MAX = 32768 * 3 + 1,  // the longest command line, each unit as three bytes
};

int wmain(int argc, wchar_t **argv)
{
    static char bytes[ARGUMENTS_MAX][ARGUMENT_BYTES_MAX];
    static char *arguments[ARGUMENTS_MAX + 1];
    // More than one argument only gets the usage text, whatever the arguments say.
    int kept = argc < ARGUMENTS_MAX ? argc : ARGUMENTS_MAX;
    for (int i = 0; i < kept; i++) {
        wide_to_utf8(argv[i], bytes[i], ARGUMENT_BYTES_MAX);
        arguments[i] = bytes[i];
    }
    arguments[kept] = nullptr;
    return romwrite_main(kept, arguments);
}
