/*
 * Implements the log's file calls on Win32. Both opens check the type and the owner through the
 * handle they got, not through the name, so the file checked is the file then used. The loghandle
 * given out is the HANDLE as an integer, which the size, read, write, flush and close calls turn
 * back.
 */
#include "logfile.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "owner_win.h"
#include "widechar_win.h"

static HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// A regular file on disk, not a link (reparse point) or folder.
static bool plain_file(HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
           !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

// Takes over f: a refused handle is closed here and must not be used again, and *h is set only on
// success.
static bool keep_if(HANDLE f, bool ok, loghandle *h)
{
    if (!ok) {
        CloseHandle(f);
        return false;
    }
    *h = reinterpret_cast<loghandle>(f);
    return true;
}

// FILE_APPEND_DATA alone: every write goes to the end. A new log gets the
// folder's inherited permissions, as every new file there does.
bool log_open_append(const char *name, loghandle *h, bool *created)
{
    std::wstring w = to_wide(name);
    if (w.empty())
        return false;
    // The reparse point itself is opened, so that plain_file sees a link and not its target. On
    // success OPEN_ALWAYS leaves ERROR_ALREADY_EXISTS as the last error if the file was there,
    // which has to be read before another call replaces it.
    HANDLE f = CreateFileW(w.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    *created = GetLastError() != ERROR_ALREADY_EXISTS;
    // "?" equals no accepted owner, so a folder or link fails the same test as a foreign owner.
    std::string owner = plain_file(f) ? owner_of(f) : "?";
    return keep_if(f, owner.empty() || owner == own_sid() || owner == "S-1-5-32-544", h);
}

bool log_set_readers(loghandle, std::uint32_t) { return true; }

bool log_size(loghandle h, std::int64_t *size)
{
    LARGE_INTEGER n;
    if (!GetFileSizeEx(as_handle(h), &n))
        return false;
    *size = n.QuadPart;
    return true;
}

LogOpen log_open_read(const char *name, loghandle *h)
{
    std::wstring w = to_wide(name);
    if (w.empty())
        return LogOpen::cannot_open;
    HANDLE f = CreateFileW(w.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        // A folder (it opens only with backup semantics) is refused for what
        // it is, as on POSIX; otherwise there is nothing there or the caller
        // may not read it.
        DWORD a = GetFileAttributesW(w.c_str());
        return a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
                   ? LogOpen::refused
                   : LogOpen::cannot_open;
    }
    // Held open without FILE_SHARE_DELETE: while it is read, nobody can
    // rename another file over it.
    if (!plain_file(f)) {
        CloseHandle(f);
        return LogOpen::refused;
    }
    std::string owner = owner_of(f);
    bool ok = owner.empty() || owner == own_sid() || owner == "S-1-5-32-544" || owner == "S-1-5-18";
    return keep_if(f, ok, h) ? LogOpen::ok : LogOpen::others;
}

// Appends to what bytes already holds; after an error the part read so far stays there.
bool log_read_all(loghandle h, std::string *bytes)
{
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(as_handle(h), buf, sizeof buf, &got, nullptr))
            return false;
        if (got == 0)
            return true;
        bytes->append(buf, got);
    }
}

bool log_write(loghandle h, const char *p, std::size_t n)
{
    while (n > 0) {
        DWORD put = 0;
        // WriteFile takes a 32-bit count, so a large n goes in pieces of at most 1 GiB: 2.5 GiB
        // makes pieces of 1, 1 and 0.5. A piece written in part is continued where it stopped.
        DWORD chunk = n > (1u << 30) ? DWORD(1u << 30) : DWORD(n);
        if (!WriteFile(as_handle(h), p, chunk, &put, nullptr) || put == 0)
            return false;
        p += put;
        n -= put;
    }
    return true;
}

bool log_flush(loghandle h) { return FlushFileBuffers(as_handle(h)) != 0; }

bool log_close(loghandle h) { return CloseHandle(as_handle(h)) != 0; }

bool absolute_path(const char *path, std::string *abs)
{
    std::wstring w = to_wide(path);
    if (w.empty())
        return false;
    // Without a buffer the call returns the size including the final null, with a large enough one
    // the length without it: for C:\logs n is 8 and got is 7. So got >= n means that the path no
    // longer fitted.
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return false;
    std::vector<wchar_t> full(n);
    DWORD got = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    if (got == 0 || got >= n)
        return false;
    *abs = to_utf8(std::wstring_view(full.data(), got));
    return true;
}

bool current_folder(std::string *folder)
{
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0)
        return false;
    std::vector<wchar_t> buf(n);
    DWORD got = GetCurrentDirectoryW(n, buf.data());
    if (got == 0 || got >= n)
        return false;
    *folder = to_utf8(std::wstring_view(buf.data(), got));
    return true;
}

long process_id() { return long(GetCurrentProcessId()); }
