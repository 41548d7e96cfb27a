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

// hidapi loads hid.dll and cfgmgr32.dll by their bare names. Neither is one of the DLLs Windows
// always takes from its own folder, so the search would start in the program's folder: a hid.dll
// left in Downloads beside romwrite.exe would run its code with the operator's rights. From here on
// every DLL is taken from the system folder alone. SetDefaultDllDirectories is looked up, as
// Windows 7 has it only with an update; without it the working folder at least leaves the search.
static void restrict_dll_search()
{
    using set_default_dll_directories = BOOL(WINAPI *)(DWORD);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC found = kernel ? GetProcAddress(kernel, "SetDefaultDllDirectories") : nullptr;
    if (found) {
        // Through the one function type GCC takes as generic, so that the cast is not flagged.
        auto set_default =
            reinterpret_cast<set_default_dll_directories>(reinterpret_cast<void (*)()>(found));
        if (set_default(LOAD_LIBRARY_SEARCH_SYSTEM32))
            return;
    }
    SetDllDirectoryW(L"");
}

int wmain(int argc, wchar_t **argv)
{
    // First of all, before anything loads a library.
    restrict_dll_search();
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
