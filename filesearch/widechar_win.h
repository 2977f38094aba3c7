// UTF-8 inside the program, UTF-16 at the Windows calls. Included only by
// the Windows halves of the platform layers.
#ifndef WIDECHAR_WIN_H
#define WIDECHAR_WIN_H

#include <windows.h>

#include <string>
#include <string_view>

// Invalid UTF-8 gives "", which names no file.
inline std::wstring to_wide(std::string_view s)
{
    if (s.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring w(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), &w[0], n);
    return w;
}

// A lone surrogate (possible in a Windows name) becomes U+FFFD.
inline std::string to_utf8(std::wstring_view w)
{
    if (w.empty())
        return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string s(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

#endif
