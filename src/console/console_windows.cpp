// The console on Windows: the console API for clearing, colours and single key presses. Keys come
// from the console keyboard (CONIN$) as input events, so a cursor or function key is one event
// however the terminal behind the console encoded it.
#include "console.h"

#include <windows.h>

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

// The console keyboard, whatever standard input is; INVALID_HANDLE_VALUE without a console.
static HANDLE keyboard = INVALID_HANDLE_VALUE;
static DWORD saved_input_mode;
// Standard output when it is a console; INVALID_HANDLE_VALUE when it goes to a file or a pipe.
static HANDLE screen = INVALID_HANDLE_VALUE;
static WORD saved_attributes;
// Set once the console has been changed, cleared by whoever puts it back first: the program on
// its way out, or the handler of Ctrl-C, Ctrl-Break or a closed window on another thread.
static volatile LONG input_mode_changed = 0;
static volatile LONG attributes_changed = 0;
static int opened = 0;

static void restore_console(void)
{
    if (InterlockedExchange(&input_mode_changed, 0))
        SetConsoleMode(keyboard, saved_input_mode);
    if (InterlockedExchange(&attributes_changed, 0))
        SetConsoleTextAttribute(screen, saved_attributes);
}

// Runs on a thread of its own. Returning FALSE lets the default handler end the program at once,
// as the interrupt key does on any other console program.
static BOOL WINAPI on_console_event(DWORD event)
{
    (void)event;
    restore_console();
    return FALSE;
}

static void close_at_exit(void)
{
    console_close();
}

static int is_console(HANDLE handle)
{
    DWORD mode;
    return handle != INVALID_HANDLE_VALUE && handle != NULL && GetConsoleMode(handle, &mode);
}

void console_open(void)
{
    if (opened)
        return;
    opened = 1;

    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (is_console(out) && GetConsoleScreenBufferInfo(out, &info)) {
        screen = out;
        saved_attributes = info.wAttributes;
        // Device strings are wide; they are converted to the console's own code page.
        char code_page[16];
        snprintf(code_page, sizeof code_page, ".%u", GetConsoleOutputCP());
        if (!setlocale(LC_CTYPE, code_page))
            setlocale(LC_CTYPE, "");
    }

    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode;
    if (in == INVALID_HANDLE_VALUE)
        return;
    if (!GetConsoleMode(in, &mode)) {
        CloseHandle(in);
        return;
    }
    keyboard = in;
    saved_input_mode = mode;
    atexit(close_at_exit);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    // Key presses as events, without echo or line editing; cursor keys as keys rather than as
    // the terminal's sequences; Ctrl-C still handled by the system.
    mode &= ~(DWORD)(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_MOUSE_INPUT |
                     ENABLE_WINDOW_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT);
    mode |= ENABLE_PROCESSED_INPUT;
    if (SetConsoleMode(keyboard, mode))
        InterlockedExchange(&input_mode_changed, 1);
    // Some console hosts start taking keys from their terminal only when input events are first
    // looked at; until then a key would be echoed and held back until Enter.
    console_key_pressed();
}

void console_close(void)
{
    if (!opened)
        return;
    restore_console();
    if (keyboard != INVALID_HANDLE_VALUE) {
        SetConsoleCtrlHandler(on_console_event, FALSE);
        CloseHandle(keyboard);
        keyboard = INVALID_HANDLE_VALUE;
    }
    screen = INVALID_HANDLE_VALUE;
    opened = 0;
}

void console_clear(void)
{
    fflush(stdout);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info))
        return;
    // The whole buffer, not just the window: what scrolled away is blanked too.
    DWORD cells = (DWORD)info.dwSize.X * (DWORD)info.dwSize.Y;
    COORD home = {0, 0};
    DWORD done;
    FillConsoleOutputCharacterW(screen, L' ', cells, home, &done);
    FillConsoleOutputAttribute(screen, info.wAttributes, cells, home, &done);
    SetConsoleCursorPosition(screen, home);
}

void console_set_colour(int attribute)
{
    // NO_COLOR turns colour off whatever its value, even an empty one.
    if (screen == INVALID_HANDLE_VALUE || getenv("NO_COLOR"))
        return;
    fflush(stdout);
    if (SetConsoleTextAttribute(screen, (WORD)attribute))
        InterlockedExchange(&attributes_changed, 1);
}

// A key going down that is more than a modifier on its own. Releases, mouse, focus and window
// events are not key presses.
static int is_key_press(const INPUT_RECORD *event)
{
    if (event->EventType != KEY_EVENT || !event->Event.KeyEvent.bKeyDown)
        return 0;
    switch (event->Event.KeyEvent.wVirtualKeyCode) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_LMENU:
    case VK_RMENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL: return 0;
    case 0: return event->Event.KeyEvent.uChar.UnicodeChar != 0;
    default: return 1;
    }
}

int console_key_pressed(void)
{
    if (keyboard == INVALID_HANDLE_VALUE)
        return 0;
    for (;;) {
        INPUT_RECORD events[64];
        DWORD count = 0;
        if (!PeekConsoleInputW(keyboard, events, 64, &count) || count == 0)
            return 0;
        for (DWORD i = 0; i < count; i++)
            if (is_key_press(&events[i]))
                return 1;
        // Nothing but releases and the like: dropped, so that they never hide a key behind them.
        // They are the oldest events, so exactly these are read.
        DWORD dropped;
        if (!ReadConsoleInputW(keyboard, events, count, &dropped) || count < 64)
            return 0;
    }
}

static int is_high_surrogate(WCHAR c)
{
    return c >= 0xD800 && c < 0xDC00;
}

void console_read_key(void)
{
    if (keyboard == INVALID_HANDLE_VALUE)
        return;
    INPUT_RECORD event;
    DWORD got;
    do {
        if (!ReadConsoleInputW(keyboard, &event, 1, &got))
            return;
    } while (got != 1 || !is_key_press(&event));
    // A character beyond the first 64K comes as two key events: both halves are one key.
    if (!is_high_surrogate(event.Event.KeyEvent.uChar.UnicodeChar))
        return;
    INPUT_RECORD next;
    if (PeekConsoleInputW(keyboard, &next, 1, &got) && got == 1 && is_key_press(&next) &&
        next.Event.KeyEvent.uChar.UnicodeChar >= 0xDC00 &&
        next.Event.KeyEvent.uChar.UnicodeChar < 0xE000)
        ReadConsoleInputW(keyboard, &next, 1, &got);
}
