/*
 * Creates or empties the output and writes it through a Win32 handle, cast to and from the integer
 * handle type. out_open tries to create a missing name and otherwise empties the existing file;
 * both ways pass the opened handle through regular before it is handed out. out_write then
 * continues from the file pointer. Failures are read from the thread's last-error value, so
 * out_error must come before other calls that set it.
 */
#include "mkadf_file.h"

#include <windows.h>

static HANDLE as_handle(outhandle h) { return reinterpret_cast<HANDLE>(h); }

// A file on a disk that is neither a folder nor a reparse point (a link or
// a junction); closed if not.
static bool regular(HANDLE f)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(f) == FILE_TYPE_DISK && GetFileInformationByHandle(f, &info) &&
        !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return true;
    CloseHandle(f);
    return false;
}

// The name is looked at first; the open follows no reparse point, and the
// open file is checked again (a device name such as NUL, a pipe).
OutOpen out_open(const char *path, bool force, outhandle *h)
{
    DWORD attributes = GetFileAttributesA(path);
    bool there = attributes != INVALID_FILE_ATTRIBUTES;
    // A missing parent folder gives a different error, ERROR_PATH_NOT_FOUND, and so ends as
    // failed.
    if (!there && GetLastError() != ERROR_FILE_NOT_FOUND)
        return OutOpen::failed;
    if (there && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return OutOpen::not_regular;
    if (there && !force)
        return OutOpen::exists;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    if (!there) {
        // Share mode 0 refuses other opens for reading, writing or deletion while this handle is
        // open.
        HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, flags, nullptr);
        if (f != INVALID_HANDLE_VALUE) {
            if (!regular(f))
                return OutOpen::not_regular;
            *h = reinterpret_cast<outhandle>(f);
            return OutOpen::made;
        }
        DWORD e = GetLastError();
        if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS)
            return OutOpen::failed;
        if (!force)
            return OutOpen::exists; // made by another meanwhile
    }
    HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return OutOpen::failed;
    if (!regular(f))
        return OutOpen::not_regular;
    LARGE_INTEGER zero = {};
    // SetEndOfFile cuts at the file pointer, so the pointer must be at 0 for the file to become
    // empty.
    if (!SetFilePointerEx(f, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(f)) {
        DWORD e = GetLastError();
        CloseHandle(f);
        SetLastError(e);
        return OutOpen::failed;
    }
    *h = reinterpret_cast<outhandle>(f);
    return OutOpen::replaced;
}

bool out_write(outhandle h, const unsigned char *p, std::size_t n)
{
    while (n > 0) {
        // The cap is applied before the cast, since a DWORD has 32 bits and a larger n would be
        // cut.
        DWORD moved = 0, want = DWORD(n > (1u << 20) ? (1u << 20) : n);
        if (!WriteFile(as_handle(h), p, want, &moved, nullptr) || moved == 0)
            return false;
        p += moved;
        n -= moved;
    }
    return true;
}

bool out_close(outhandle h) { return CloseHandle(as_handle(h)) != 0; }

void out_remove(const char *path) { DeleteFileA(path); }

std::string out_error()
{
    DWORD e = GetLastError();
    char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, text,
                             sizeof text, nullptr);
    // System messages end in a full stop and line break: "Access is denied.\r\n" becomes "Access
    // is denied". If no text is found, code 5 gives "error 5".
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.'))
        n--;
    return n > 0 ? std::string(text, n) : "error " + std::to_string(e);
}
