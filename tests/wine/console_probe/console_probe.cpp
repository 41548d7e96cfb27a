// Runs a program in this console, as an operator's shell would, and reports on the console it
// leaves behind. Before the program starts it may set the console's code page and colours and
// put input events in the console's input buffer; once the program shows a given text it may
// put more (a key, an interrupt). After the program ends it writes a report: the input mode and
// colours before and after, the events left unread, and the screen with its colours.
//
//   console_probe --report FILE [--code-page N] [--attributes N] [--events EVENTS]
//                 [--when TEXT]... [--then EVENTS] -- PROGRAM ARGUMENTS...
//
// Each --when waits, in turn, until the screen shows its text; then the --then events go in.
//
// EVENTS is a comma-separated list of events: down:VK:CHAR[:STATE] and up:VK:CHAR[:STATE] (key
// events; numbers in C notation), mouse, focus, menu, size, and ctrl-c (the interrupt as the
// console's system raises it).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "../command_line.h"

namespace {

std::string utf8(const std::wstring &text)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0, nullptr,
                                   nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), out.data(), size, nullptr,
                        nullptr);
    return out;
}

std::vector<std::wstring> split(const std::wstring &text, wchar_t separator)
{
    std::vector<std::wstring> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::wstring::npos ? end : end - start));
        if (end == std::wstring::npos)
            return parts;
        start = end + 1;
    }
}

unsigned long number(const std::wstring &text)
{
    return std::wcstoul(text.c_str(), nullptr, 0);
}

// Puts the events of `list` into the input buffer; false on an event it does not know.
bool send_events(HANDLE input, const std::wstring &list)
{
    std::vector<INPUT_RECORD> events;
    for (const std::wstring &token : split(list, L',')) {
        std::vector<std::wstring> f = split(token, L':');
        INPUT_RECORD r = {};
        if ((f[0] == L"down" || f[0] == L"up") && f.size() >= 3) {
            r.EventType = KEY_EVENT;
            r.Event.KeyEvent.bKeyDown = f[0] == L"down";
            r.Event.KeyEvent.wRepeatCount = 1;
            r.Event.KeyEvent.wVirtualKeyCode = (WORD)number(f[1]);
            r.Event.KeyEvent.wVirtualScanCode =
                (WORD)MapVirtualKeyW(r.Event.KeyEvent.wVirtualKeyCode, MAPVK_VK_TO_VSC);
            r.Event.KeyEvent.uChar.UnicodeChar = (WCHAR)number(f[2]);
            r.Event.KeyEvent.dwControlKeyState = f.size() > 3 ? (DWORD)number(f[3]) : 0;
        } else if (f[0] == L"mouse") {
            r.EventType = MOUSE_EVENT;
            r.Event.MouseEvent.dwMousePosition = {3, 2};
            r.Event.MouseEvent.dwButtonState = FROM_LEFT_1ST_BUTTON_PRESSED;
        } else if (f[0] == L"focus") {
            r.EventType = FOCUS_EVENT;
            r.Event.FocusEvent.bSetFocus = TRUE;
        } else if (f[0] == L"menu") {
            r.EventType = MENU_EVENT;
            r.Event.MenuEvent.dwCommandId = 0x100;
        } else if (f[0] == L"size") {
            r.EventType = WINDOW_BUFFER_SIZE_EVENT;
            r.Event.WindowBufferSizeEvent.dwSize = {100, 40};
        } else if (f[0] == L"ctrl-c") {
            if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
                return false;
            continue;
        } else {
            return false;
        }
        events.push_back(r);
    }
    DWORD written = 0;
    return events.empty() ||
           (WriteConsoleInputW(input, events.data(), (DWORD)events.size(), &written) &&
            written == events.size());
}

// The screen's rows down to the last that is not blank: each row's text, trailing blanks cut,
// then " |" and its colours as runs ("1f*12 1a*3"), over the row's whole width.
std::string screen_rows(HANDLE screen)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(screen, &info))
        return "";
    std::vector<std::string> rows;
    size_t last = 0;
    for (SHORT y = 0; y < info.dwSize.Y; y++) {
        std::vector<wchar_t> text(info.dwSize.X);
        std::vector<WORD> colours(info.dwSize.X);
        DWORD got;
        ReadConsoleOutputCharacterW(screen, text.data(), info.dwSize.X, {0, y}, &got);
        ReadConsoleOutputAttribute(screen, colours.data(), info.dwSize.X, {0, y}, &got);
        std::wstring line(text.begin(), text.end());
        line.erase(line.find_last_not_of(L' ') + 1);
        std::string row = utf8(line) + " |";
        for (size_t x = 0; x < colours.size();) {
            size_t run = 1;
            while (x + run < colours.size() && colours[x + run] == colours[x])
                run++;
            char part[32];
            std::snprintf(part, sizeof part, " %02x*%zu", colours[x], run);
            row += part;
            x += run;
        }
        rows.push_back(row);
        if (!line.empty())
            last = rows.size();
    }
    std::string out;
    for (size_t i = 0; i < last; i++)
        out += rows[i] + "\n";
    return out;
}

bool screen_shows(HANDLE screen, const std::wstring &text)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(screen, &info))
        return false;
    DWORD cells = (DWORD)info.dwSize.X * (DWORD)info.dwSize.Y;
    std::vector<wchar_t> all(cells);
    DWORD got = 0;
    ReadConsoleOutputCharacterW(screen, all.data(), cells, {0, 0}, &got);
    return std::wstring(all.data(), got).find(text) != std::wstring::npos;
}

// The interrupt is meant for the program: this process stays to write its report.
BOOL WINAPI keep_running(DWORD)
{
    return TRUE;
}

// Says on the console why the probe gave up, for the test's failure message, and returns the
// probe's exit status for that step.
int give_up(int status, const char *what)
{
    std::printf("console_probe: %s failed (error %lu)\n", what, (unsigned long)GetLastError());
    std::fflush(stdout);
    return status;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    std::wstring report_path, events, then;
    std::vector<std::wstring> when;
    long code_page = -1, attributes = -1;
    int first = argc;
    for (int i = 1; i < argc; i++) {
        std::wstring a = argv[i];
        if (a == L"--") {
            first = i + 1;
            break;
        }
        if (i + 1 >= argc)
            return give_up(2, "reading the command line");
        std::wstring value = argv[++i];
        if (a == L"--report")
            report_path = value;
        else if (a == L"--code-page")
            code_page = (long)number(value);
        else if (a == L"--attributes")
            attributes = (long)number(value);
        else if (a == L"--events")
            events = value;
        else if (a == L"--when")
            when.push_back(value);
        else if (a == L"--then")
            then = value;
        else
            return give_up(2, "reading the command line");
    }
    if (report_path.empty() || first >= argc)
        return give_up(2, "reading the command line");

    HANDLE input =
        CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE screen =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE || screen == INVALID_HANDLE_VALUE)
        return give_up(3, "opening the console");
    SetConsoleCtrlHandler(keep_running, TRUE);
    if (code_page >= 0 && (!SetConsoleCP((UINT)code_page) || !SetConsoleOutputCP((UINT)code_page)))
        return give_up(4, "setting the code page");
    if (attributes >= 0)
        SetConsoleTextAttribute(screen, (WORD)attributes);
    // The screen starts blank in the chosen colours, as after the shell's own clearing.
    CONSOLE_SCREEN_BUFFER_INFO info;
    GetConsoleScreenBufferInfo(screen, &info);
    DWORD cells = (DWORD)info.dwSize.X * (DWORD)info.dwSize.Y, done;
    FillConsoleOutputCharacterW(screen, L' ', cells, {0, 0}, &done);
    FillConsoleOutputAttribute(screen, info.wAttributes, cells, {0, 0}, &done);
    SetConsoleCursorPosition(screen, {0, 0});
    FlushConsoleInputBuffer(input);

    DWORD mode_before = 0;
    GetConsoleMode(input, &mode_before);
    GetConsoleScreenBufferInfo(screen, &info);
    WORD attributes_before = info.wAttributes;
    if (!events.empty() && !send_events(input, events))
        return give_up(5, "sending the events");

    std::wstring command;
    for (int i = first; i < argc; i++)
        command += (command.empty() ? L"" : L" ") + quoted(argv[i]);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return give_up(6, "starting the program");
    for (const std::wstring &text : when)
        while (!screen_shows(screen, text) &&
               WaitForSingleObject(process.hProcess, 20) == WAIT_TIMEOUT) {
        }
    if (!then.empty() && !send_events(input, then))
        return give_up(5, "sending the events");
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);

    DWORD mode_after = 0, pending = 0;
    GetConsoleMode(input, &mode_after);
    GetNumberOfConsoleInputEvents(input, &pending);
    GetConsoleScreenBufferInfo(screen, &info);
    std::string report;
    char line[256];
    std::snprintf(line, sizeof line,
                  "status=%lu\nmode=%#lx->%#lx\nattributes=%#x->%#x\npending=%lu\n"
                  "code-page=%u,%u\n",
                  (unsigned long)status, (unsigned long)mode_before, (unsigned long)mode_after,
                  attributes_before, info.wAttributes, (unsigned long)pending, GetConsoleCP(),
                  GetConsoleOutputCP());
    report = line;
    // What was left unread, one event a line.
    std::vector<INPUT_RECORD> left(pending ? pending : 1);
    DWORD peeked = 0;
    if (pending)
        PeekConsoleInputW(input, left.data(), pending, &peeked);
    for (DWORD i = 0; i < peeked; i++) {
        const INPUT_RECORD &r = left[i];
        if (r.EventType == KEY_EVENT)
            std::snprintf(line, sizeof line, "left %s:%#x:%#x\n",
                          r.Event.KeyEvent.bKeyDown ? "down" : "up",
                          r.Event.KeyEvent.wVirtualKeyCode, r.Event.KeyEvent.uChar.UnicodeChar);
        else
            std::snprintf(line, sizeof line, "left event %u\n", r.EventType);
        report += line;
    }
    // Every colour anywhere in the buffer, cleared parts included.
    cells = (DWORD)info.dwSize.X * (DWORD)info.dwSize.Y;
    std::vector<WORD> all(cells);
    DWORD got = 0;
    ReadConsoleOutputAttribute(screen, all.data(), cells, {0, 0}, &got);
    std::vector<bool> seen(0x10000);
    report += "buffer-colours=";
    for (DWORD i = 0; i < got; i++)
        if (!seen[all[i]]) {
            seen[all[i]] = true;
            std::snprintf(line, sizeof line, "%02x ", all[i]);
            report += line;
        }
    report += "\n";
    report += screen_rows(screen);
    FILE *out = _wfopen(report_path.c_str(), L"wb");
    if (!out)
        return give_up(7, "writing the report");
    std::fwrite(report.data(), 1, report.size(), out);
    std::fclose(out);
    return 0;
}
