// One argument of a Windows command line, quoted when it holds a blank or a quote, for the test
// programs that start another program with CreateProcessW.
#ifndef ROMWRITE_WINE_COMMAND_LINE_H
#define ROMWRITE_WINE_COMMAND_LINE_H

#include <string>

inline std::wstring quoted(const std::wstring &argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    for (wchar_t c : argument) {
        if (c == L'"')
            out += L'\\';
        out += c;
    }
    return out + L"\"";
}

#endif
