/* A DLL that does nothing but say it was loaded, for the wine tests only; it is never shipped.
 * Planted as hid.dll and cfgmgr32.dll where an operator's downloads lie (beside romwrite.exe, in
 * its working folder), it shows whether the program would run a stranger's code under the names
 * hidapi loads. When it is loaded and ROMWRITE_MARKER_LOG names a file, it appends a line with
 * its own path there. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved)
{
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    WCHAR log[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"ROMWRITE_MARKER_LOG", log, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return TRUE;
    WCHAR own[MAX_PATH];
    DWORD own_length = GetModuleFileNameW(self, own, MAX_PATH);
    char line[MAX_PATH * 3 + 16] = "loaded ";
    int size = 7;
    size += WideCharToMultiByte(CP_UTF8, 0, own, (int)own_length, line + size,
                                (int)sizeof line - size - 1, NULL, NULL);
    line[size++] = '\n';
    HANDLE file = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return TRUE;
    DWORD written;
    WriteFile(file, line, (DWORD)size, &written, NULL);
    CloseHandle(file);
    return TRUE;
}
