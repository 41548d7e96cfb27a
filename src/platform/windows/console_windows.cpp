// The console on Windows: the console API for text, clearing, colours and single key presses.
// Text reaches a console as UTF-16, so what is shown is the text's own characters whatever the
// console's code page; a file or pipe gets UTF-8. Keys come from the console keyboard (CONIN$)
// as input events, so a cursor or function key is one event however the terminal behind the
// console encoded it. The console is left as it was found: its input mode and its colours, which
// are also the normal text's, and the restore runs too on Ctrl-C, Ctrl-Break and a closed
// window. COLOUR_GOOD and COLOUR_BAD are the console's own bright green and bright red
// foreground attributes over the background it was found with. console_printf takes %s as
// UTF-8, which is how the command line is handed over; every character can be shown.
#include "console.h"

#include <windows.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "wide_text.h"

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
        // The operator's own colours: normal text, the background of the coloured passages,
        // and what a cleared screen is filled with.
        saved_attributes = info.wAttributes;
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
    FillConsoleOutputAttribute(screen, saved_attributes, cells, home, &done);
    SetConsoleCursorPosition(screen, home);
}

void console_set_colour(int attribute)
{
    // NO_COLOR turns colour off whatever its value, even an empty one.
    if (screen == INVALID_HANDLE_VALUE || getenv("NO_COLOR"))
        return;
    fflush(stdout);
    // Normal is the console's own colours; bright green and bright red are foregrounds over its
    // own background.
    WORD colours = saved_attributes;
    if (attribute != COLOUR_DEFAULT)
        colours = (WORD)((saved_attributes & ~(WORD)0x0F) | (attribute & 0x0F));
    if (SetConsoleTextAttribute(screen, colours))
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

static int is_low_surrogate(WCHAR c)
{
    return c >= 0xDC00 && c < 0xE000;
}

// Reads, without waiting, the events at the front of the input that are no key press: the
// releases of the key just read, and the like. They would otherwise stay behind in the console
// for whatever program reads it next.
static void drop_waiting_non_presses(void)
{
    INPUT_RECORD event;
    DWORD got;
    while (PeekConsoleInputW(keyboard, &event, 1, &got) && got == 1 && !is_key_press(&event))
        if (!ReadConsoleInputW(keyboard, &event, 1, &got))
            return;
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
    // A character beyond the first 64K comes as one key event per UTF-16 half, each with its
    // release: both halves are one key.
    if (is_high_surrogate(event.Event.KeyEvent.uChar.UnicodeChar)) {
        drop_waiting_non_presses();
        INPUT_RECORD next;
        if (PeekConsoleInputW(keyboard, &next, 1, &got) && got == 1 && is_key_press(&next) &&
            is_low_surrogate(next.Event.KeyEvent.uChar.UnicodeChar))
            ReadConsoleInputW(keyboard, &next, 1, &got);
    }
    drop_waiting_non_presses();
}

int console_shows(const wchar_t *text, size_t units)
{
    // Every character reaches a console as UTF-16 and a file as UTF-8.
    (void)text;
    (void)units;
    return 1;
}

// Where formatted text goes: a console as UTF-16, anything else as UTF-8 through standard
// output, whose text mode ends each line with CR LF.
struct text_sink {
    HANDLE console;  // INVALID_HANDLE_VALUE when standard output is no console
    wchar_t wide[512];
    char bytes[1024];
    size_t used;
    int characters;  // put so far
};

static void sink_flush(struct text_sink *sink)
{
    if (sink->used == 0)
        return;
    if (sink->console != INVALID_HANDLE_VALUE) {
        const wchar_t *at = sink->wide;
        DWORD left = (DWORD)sink->used;
        while (left > 0) {
            DWORD written = 0;
            if (!WriteConsoleW(sink->console, at, left, &written, nullptr) || written == 0)
                break;
            at += written;
            left -= written;
        }
    } else {
        fwrite(sink->bytes, 1, sink->used, stdout);
    }
    sink->used = 0;
}

static void sink_put(struct text_sink *sink, uint32_t c)
{
    // What cannot be shown as itself is shown as '?', never as another character.
    if (c == TEXT_INVALID || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF)
        c = '?';
    sink->characters++;
    if (sink->console != INVALID_HANDLE_VALUE) {
        if (sink->used + 3 > sizeof sink->wide / sizeof sink->wide[0])
            sink_flush(sink);
        if (c == '\n')
            sink->wide[sink->used++] = L'\r';
        if (c >= 0x10000) {
            sink->wide[sink->used++] = (wchar_t)(0xD800 + ((c - 0x10000) >> 10));
            sink->wide[sink->used++] = (wchar_t)(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            sink->wide[sink->used++] = (wchar_t)c;
        }
        return;
    }
    if (sink->used + 4 > sizeof sink->bytes)
        sink_flush(sink);
    wchar_t unit[3] = {0, 0, 0};
    if (c >= 0x10000) {
        unit[0] = (wchar_t)(0xD800 + ((c - 0x10000) >> 10));
        unit[1] = (wchar_t)(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
        unit[0] = (wchar_t)c;
    }
    sink->used += wide_to_utf8(unit, sink->bytes + sink->used, sizeof sink->bytes - sink->used);
}

static void sink_put_utf8(struct text_sink *sink, const char *text)
{
    uint32_t c;
    while ((c = utf8_next(&text)) != 0)
        sink_put(sink, c);
}

// printf for the conversions the program uses: %s (UTF-8), %ls (UTF-16), %d, %lld and %%. The C
// runtime's own would take %s in the ANSI code page and turn %ls into look-alikes of the
// console's code page. Returns the number of characters written.
int console_printf(const char *format, ...)
{
    struct text_sink sink;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    sink.console = is_console(out) ? out : INVALID_HANDLE_VALUE;
    sink.used = 0;
    sink.characters = 0;
    va_list args;
    va_start(args, format);
    const char *at = format;
    while (*at) {
        if (*at != '%') {
            sink_put(&sink, utf8_next(&at));
            continue;
        }
        char number[32];
        if (at[1] == 's') {
            const char *text = va_arg(args, const char *);
            sink_put_utf8(&sink, text ? text : "(null)");
            at += 2;
        } else if (at[1] == 'l' && at[2] == 's') {
            const wchar_t *text = va_arg(args, const wchar_t *);
            uint32_t c;
            while (text && (c = wide_next(&text)) != 0)
                sink_put(&sink, c);
            at += 3;
        } else if (at[1] == 'd') {
            snprintf(number, sizeof number, "%d", va_arg(args, int));
            sink_put_utf8(&sink, number);
            at += 2;
        } else if (at[1] == 'l' && at[2] == 'l' && at[3] == 'd') {
            snprintf(number, sizeof number, "%lld", va_arg(args, long long));
            sink_put_utf8(&sink, number);
            at += 4;
        } else if (at[1] == '%') {
            sink_put(&sink, '%');
            at += 2;
        } else {
            sink_put(&sink, '%');
            at += 1;
        }
    }
    va_end(args);
    sink_flush(&sink);
    fflush(stdout);
    return sink.characters;
}
