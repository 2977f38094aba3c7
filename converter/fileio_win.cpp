#include "fileio.h"

#include <windows.h>

#include "widechar_win.h"

static HANDLE as_handle(filehandle h) { return reinterpret_cast<HANDLE>(h); }

// ReadFile and WriteFile take a 32-bit count.
static const std::size_t max_transfer = 1u << 30;

// Others may read the file meanwhile, but not write or delete it. A file
// marked read-only fails here, so does a directory (no backup semantics
// asked for), and a device or pipe fails the type check; so does any file
// but the one the search judged.
static bool win_open_rw(const char *path, const FileId &expect, bool follow, OpenedFile *f)
{
    std::wstring wpath = to_wide(path);
    if (wpath.empty())
        return false;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        return false;
    }
    FileId id = {info.dwVolumeSerialNumber,
                 (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    if (!(id == expect) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(h);
        return false;
    }
    f->handle = reinterpret_cast<filehandle>(h);
    f->id = id;
    f->size = std::int64_t((std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    return true;
}

static bool win_seek(filehandle h, std::int64_t offset)
{
    if (offset < 0)
        return false;
    LARGE_INTEGER to, at;
    to.QuadPart = offset;
    return SetFilePointerEx(as_handle(h), to, &at, FILE_BEGIN) && at.QuadPart == offset;
}

// Repeats a read or write of at most max_transfer bytes until n bytes have
// moved, the file ends or an error comes back; returns the bytes moved.
template <typename Transfer>
static std::size_t repeat(std::size_t n, Transfer transfer)
{
    std::size_t done = 0;
    while (done < n) {
        DWORD want = DWORD(n - done < max_transfer ? n - done : max_transfer), moved = 0;
        if (!transfer(done, want, &moved) || moved == 0)
            break;
        done += moved;
    }
    return done;
}

static std::size_t win_read(filehandle h, void *buf, std::size_t n)
{
    return repeat(n, [&](std::size_t done, DWORD want, DWORD *moved) {
        return ReadFile(as_handle(h), static_cast<char *>(buf) + done, want, moved, nullptr);
    });
}

static std::size_t win_write(filehandle h, const void *buf, std::size_t n)
{
    return repeat(n, [&](std::size_t done, DWORD want, DWORD *moved) {
        return WriteFile(as_handle(h), static_cast<const char *>(buf) + done, want, moved, nullptr);
    });
}

static bool win_close(filehandle h)
{
    return CloseHandle(as_handle(h)) != 0;
}

const FileOps platform_fileops = {win_open_rw, win_seek, win_read, win_write, win_close};
