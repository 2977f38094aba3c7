#include "fileio.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <set>

#include "filename.h"
#include "owner_win.h"
#include "widechar_win.h"

static HANDLE as_handle(filehandle h) { return reinterpret_cast<HANDLE>(h); }

// Files that another run held when they were opened: read-only handles that
// the lock refuses, so that they read as in use rather than unopenable.
// Static as the handles are: the process's.
static std::set<HANDLE> in_use_handles;

// ReadFile and WriteFile take a 32-bit count.
static const std::size_t max_transfer = 1u << 30;

// Others may read the file meanwhile, but not write or delete it. A file
// marked read-only fails here, so does a directory (no backup semantics
// asked for), and a device or pipe fails the type check; so does any file
// but the one the search judged.
// h, just opened, is the regular file on a disk that the search judged;
// closed if not.
static bool judged(HANDLE h, const FileId &expect, OpenedFile *f, DWORD *attributes)
{
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    FileId id = {};
    bool ok = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info);
    if (ok)
        id = {info.dwVolumeSerialNumber, (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    if (!ok || !(id == expect) || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(h);
        return false;
    }
    if (attributes)
        *attributes = info.dwFileAttributes;
    f->handle = reinterpret_cast<filehandle>(h);
    f->id = id;
    f->size = std::int64_t((std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    f->mode = 0;
    return true;
}

static bool win_open_rw(const char *path, const FileId &expect, bool follow, OpenedFile *f)
{
    std::wstring wpath = to_wide(path);
    if (wpath.empty())
        return false;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    bool in_use = h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION;
    if (in_use) // another run has it: a handle that only reads, for the lock to refuse
        h = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, flags, nullptr);
    if (!judged(h, expect, f, nullptr))
        return false;
    if (in_use)
        in_use_handles.insert(h);
    return true;
}

// Others may go on reading and writing it: a run converting it meanwhile is
// not disturbed.
static bool win_open_ro(const char *path, const FileId &expect, bool follow, OpenedFile *f, bool *writable)
{
    std::wstring wpath = to_wide(path);
    if (wpath.empty())
        return false;
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
    DWORD attributes = 0;
    if (!judged(h, expect, f, &attributes))
        return false;
    *writable = !(attributes & FILE_ATTRIBUTE_READONLY);
    return true;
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

// The offset of a transfer, for a handle opened without overlapped I/O:
// the call still waits, and no shared position is relied on.
static OVERLAPPED at_offset(std::int64_t offset)
{
    OVERLAPPED o = {};
    o.Offset = DWORD(std::uint64_t(offset) & 0xFFFFFFFFu);
    o.OffsetHigh = DWORD(std::uint64_t(offset) >> 32);
    return o;
}

static std::size_t win_read_at(filehandle h, std::int64_t offset, void *buf, std::size_t n)
{
    if (offset < 0)
        return 0;
    return repeat(n, [&](std::size_t done, DWORD want, DWORD *moved) {
        OVERLAPPED o = at_offset(offset + std::int64_t(done));
        BOOL ok = ReadFile(as_handle(h), static_cast<char *>(buf) + done, want, moved, &o);
        return ok || GetLastError() == ERROR_HANDLE_EOF ? TRUE : FALSE;
    });
}

static std::size_t win_write_at(filehandle h, std::int64_t offset, const void *buf, std::size_t n)
{
    if (offset < 0)
        return 0;
    return repeat(n, [&](std::size_t done, DWORD want, DWORD *moved) {
        OVERLAPPED o = at_offset(offset + std::int64_t(done));
        return WriteFile(as_handle(h), static_cast<const char *>(buf) + done, want, moved, &o);
    });
}

static bool win_close(filehandle h)
{
    in_use_handles.erase(as_handle(h));
    return CloseHandle(as_handle(h)) != 0;
}

static bool win_size(filehandle h, std::int64_t *size)
{
    LARGE_INTEGER n;
    if (!GetFileSizeEx(as_handle(h), &n))
        return false;
    *size = n.QuadPart;
    return true;
}

// A handle that only reads cannot be flushed: a second one that may write
// does it (a whole file a journal names, flushed before the journal goes).
static bool win_mtime(filehandle h, std::int64_t *t)
{
    FILETIME w;
    if (!GetFileTime(as_handle(h), nullptr, nullptr, &w))
        return false;
    *t = std::int64_t((std::uint64_t(w.dwHighDateTime) << 32) | w.dwLowDateTime);
    return true;
}

static bool win_flush(filehandle h)
{
    if (FlushFileBuffers(as_handle(h)))
        return true;
    if (GetLastError() != ERROR_ACCESS_DENIED)
        return false;
    HANDLE w = ReOpenFile(as_handle(h), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (w == INVALID_HANDLE_VALUE)
        return false;
    bool ok = FlushFileBuffers(w) != 0;
    CloseHandle(w);
    return ok;
}

static void win_start_writeback(filehandle, std::int64_t, std::int64_t) {}

// The open's share mode (others may read, not write) already keeps every
// other run out.
static LockResult win_lock(filehandle h)
{
    return in_use_handles.count(as_handle(h)) ? LockResult::held : LockResult::locked;
}

// Asking for a share mode that excludes writers fails while a run has the
// file open; the second handle lives only for this call.
static LockState win_lock_query(filehandle h)
{
    HANDLE again = ReOpenFile(as_handle(h), GENERIC_READ, FILE_SHARE_READ, 0);
    if (again == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION ? LockState::held : LockState::unknown;
    CloseHandle(again);
    return LockState::free;
}

// Flushing a whole volume needs administrator rights: not done here, so
// the caller flushes file by file (FlushFileBuffers on each). A FileId's
// volume here is the volume's serial number, which two volumes may share
// (a cloned disk): it could not tell which files a volume's flush reached.
static bool win_sync_fs(filehandle) { return false; }

// ---- journals, through a handle of their folder

namespace {

// An open folder: the handle keeps it from being renamed or removed while
// the run works in it (no FILE_SHARE_DELETE), so its path stays its own.
struct WinFolder {
    HANDLE h;
    std::string path;
};

} // namespace

static WinFolder *as_folder(folderhandle d) { return reinterpret_cast<WinFolder *>(d); }

static std::wstring in_folder(folderhandle d, const char *name)
{
    const std::string &f = as_folder(d)->path;
    return to_wide(f.empty() || f.back() == '\\' || f.back() == '/' || f.back() == ':' ? f + name : f + "\\" + name);
}

static bool win_open_folder(const char *path, folderhandle *d)
{
    std::wstring wpath = to_wide(path);
    if (wpath.empty())
        return false;
    HANDLE h = CreateFileW(wpath.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    *d = reinterpret_cast<folderhandle>(new WinFolder{h, path});
    return true;
}

static void win_close_folder(folderhandle d)
{
    CloseHandle(as_folder(d)->h);
    delete as_folder(d);
}

static FileId id_of(const BY_HANDLE_FILE_INFORMATION &info)
{
    return {info.dwVolumeSerialNumber, (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Reached for its attributes alone, shared with every other open.
static bool win_path_folder_id(const char *path, FileId *id)
{
    std::wstring wpath = to_wide(path);
    if (wpath.empty())
        return false;
    HANDLE h = CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    CloseHandle(h);
    if (ok)
        *id = id_of(info);
    return ok;
}

static bool win_folder_id(folderhandle d, FileId *id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(as_folder(d)->h, &info))
        return false;
    *id = id_of(info);
    return true;
}

static std::int64_t win_folder_stamp(folderhandle d)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(as_folder(d)->h, &info))
        return 0;
    std::int64_t since_1601 = std::int64_t((std::uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                           info.ftLastWriteTime.dwLowDateTime); // in 100 ns
    return (since_1601 - 116444736000000000) * 100;
}

// Links are not followed here: the journal goes beside the path as given.
static bool win_resolve_at(folderhandle, const std::string &, folderhandle *to, std::string *, std::string *)
{
    *to = -1;
    return true;
}

static bool win_create_at(folderhandle d, const char *name, filehandle *h, FileId *id, bool *denied)
{
    std::wstring wpath = in_folder(d, name);
    *denied = false;
    // Others may read it, and it may be renamed or removed while open; a
    // survey's open that excludes writers fails while it is written.
    HANDLE f = CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        *denied = e == ERROR_ACCESS_DENIED || e == ERROR_WRITE_PROTECT;
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(f, &info)) {
        CloseHandle(f);
        return false;
    }
    *h = reinterpret_cast<filehandle>(f);
    *id = id_of(info);
    return true;
}

// name in d reached without following a reparse point, with `access`:
// the regular file on a disk, else closed and null.
static HANDLE open_plain_at(folderhandle d, const char *name, DWORD access, BY_HANDLE_FILE_INFORMATION *info)
{
    std::wstring wpath = in_folder(d, name);
    HANDLE h = CreateFileW(wpath.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, info) ||
        (info->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(h);
        return nullptr;
    }
    return h;
}

static std::int64_t size_of(const BY_HANDLE_FILE_INFORMATION &info)
{
    return std::int64_t((std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
}

static bool win_open_at(folderhandle d, const char *name, bool write, OpenedFile *f, std::string *owner)
{
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE h = open_plain_at(d, name, GENERIC_READ | (write ? GENERIC_WRITE : 0) | READ_CONTROL, &info);
    if (!h)
        return false;
    f->handle = reinterpret_cast<filehandle>(h);
    f->id = id_of(info);
    f->size = size_of(info);
    f->mode = 0;
    if (owner)
        *owner = owner_of(h);
    return true;
}

// Its attributes and owner only: no data of it is opened.
static bool win_stat_at(folderhandle d, const char *name, EntryInfo *e)
{
    BY_HANDLE_FILE_INFORMATION info;
    HANDLE h = open_plain_at(d, name, FILE_READ_ATTRIBUTES | READ_CONTROL, &info);
    if (!h)
        return false; // not there, or no regular file
    e->regular = true;
    e->id = id_of(info);
    e->size = size_of(info);
    e->stamp = std::int64_t((std::uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) |
                            info.ftLastWriteTime.dwLowDateTime);
    e->owner = owner_of(h);
    CloseHandle(h);
    return true;
}

// The folder's entries with their file ids, a buffer at a time.
static bool win_scan_folder(folderhandle d, std::vector<FolderName> *names)
{
    alignas(8) static thread_local unsigned char buf[64 << 10];
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(as_folder(d)->h, kind, buf, sizeof buf))
            return GetLastError() == ERROR_NO_MORE_FILES;
        kind = FileIdBothDirectoryInfo;
        for (std::size_t at = 0;;) {
            const auto *e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(buf + at);
            if (!(e->FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
                names->push_back({std::uint64_t(e->FileId.QuadPart),
                                  to_utf8(std::wstring(e->FileName, e->FileNameLength / sizeof(WCHAR)))});
            if (e->NextEntryOffset == 0)
                break;
            at += e->NextEntryOffset;
        }
    }
}

// The caller, the file's owner, Administrators or LocalSystem; every
// journal on a volume that keeps no owners.
static bool win_trusts(const std::string &owner, const std::string &of)
{
    if (owner.empty() || owner == "S-1-5-32-544" || owner == "S-1-5-18" || owner == own_sid())
        return true;
    return !of.empty() && of != "?" && owner == of;
}

static bool win_owner_of(filehandle h, std::string *owner)
{
    *owner = owner_of(as_handle(h));
    return *owner != "?";
}

// Write-through: the new name is on disk when the call returns.
static bool win_rename_at(folderhandle d, const char *from, const char *to)
{
    return MoveFileExW(in_folder(d, from).c_str(), in_folder(d, to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

static bool win_remove_at(folderhandle d, const char *name) { return DeleteFileW(in_folder(d, name).c_str()) != 0; }

// A folder cannot be flushed by an ordinary program; renames write through.
static bool win_flush_folder(folderhandle) { return true; }

static bool win_list_journals(folderhandle d, std::vector<std::string> *names)
{
    std::wstring pattern = in_folder(d, (std::string(journal_prefix) + "*").c_str());
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW(pattern.c_str(), &fd);
    if (f == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        std::string name = to_utf8(fd.cFileName);
        if (is_journal_name(name))
            names->push_back(name);
    } while (FindNextFileW(f, &fd));
    bool all = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(f);
    return all;
}

// A volume that takes no writes, or a folder whose access list does not let
// this user add a file.
static bool win_folder_writable(folderhandle d)
{
    HANDLE h = as_folder(d)->h;
    DWORD flags = 0;
    if (GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
        (flags & FILE_READ_ONLY_VOLUME))
        return false;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                               DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return true; // no access list to judge by
    HANDLE token = nullptr, imp = nullptr;
    BOOL granted = TRUE;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token) &&
        DuplicateToken(token, SecurityImpersonation, &imp)) {
        GENERIC_MAPPING map = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
        DWORD want = FILE_ADD_FILE, got = 0;
        PRIVILEGE_SET privileges;
        DWORD plen = sizeof privileges;
        MapGenericMask(&want, &map);
        if (!AccessCheck(sd, imp, want, &map, &privileges, &plen, &got, &granted))
            granted = TRUE;
    }
    if (imp)
        CloseHandle(imp);
    if (token)
        CloseHandle(token);
    LocalFree(sd);
    return granted != FALSE;
}

// The folder's inherited access list stays as it is.
static bool win_set_readers(filehandle, std::uint32_t) { return true; }

// ERROR_DISK_QUOTA_EXCEEDED, which not every SDK's headers name.
static const DWORD disk_quota_exceeded = 1295;

static bool win_out_of_room()
{
    DWORD e = GetLastError();
    return e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL || e == disk_quota_exceeded;
}

// The bytes free for this user, within his quota where there is one.
static bool win_free_room(folderhandle d, std::int64_t *bytes)
{
    std::wstring path = as_folder(d)->path.empty() ? std::wstring() : in_folder(d, "");
    ULARGE_INTEGER caller, total, free;
    if (!GetDiskFreeSpaceExW(path.empty() ? nullptr : path.c_str(), &caller, &total, &free))
        return false;
    *bytes = caller.QuadPart > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(caller.QuadPart);
    return true;
}

// A handle that only reads may not set a time: a second one does it,
// with no more rights than that.
static bool win_set_mtime(filehandle h, std::int64_t t, bool durable)
{
    FILETIME w;
    w.dwLowDateTime = DWORD(std::uint64_t(t) & 0xFFFFFFFFu);
    w.dwHighDateTime = DWORD(std::uint64_t(t) >> 32);
    HANDLE own = as_handle(h), other = INVALID_HANDLE_VALUE;
    bool ok = SetFileTime(own, nullptr, nullptr, &w) != 0;
    if (!ok && GetLastError() == ERROR_ACCESS_DENIED) {
        other = ReOpenFile(own, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
        ok = other != INVALID_HANDLE_VALUE && SetFileTime(other, nullptr, nullptr, &w) != 0;
    }
    if (other != INVALID_HANDLE_VALUE)
        CloseHandle(other);
    return ok && (!durable || win_flush(h));
}

// Handles have no small limit on Windows.
std::size_t open_files_allowed() { return 8192; }

// A process's handle table grows without waiting on its threads.
void reserve_open_files(std::size_t) {}

static constexpr FileOps win_fileops()
{
    FileOps ops;
    ops.open_rw = win_open_rw;
    ops.open_ro = win_open_ro;
    ops.read_at = win_read_at;
    ops.write_at = win_write_at;
    ops.close = win_close;
    ops.size = win_size;
    ops.mtime = win_mtime;
    ops.set_mtime = win_set_mtime;
    ops.flush = win_flush;
    ops.start_writeback = win_start_writeback;
    ops.lock = win_lock;
    ops.lock_query = win_lock_query;
    ops.sync_fs = win_sync_fs;
    ops.open_folder = win_open_folder;
    ops.close_folder = win_close_folder;
    ops.folder_id = win_folder_id;
    ops.folder_stamp = win_folder_stamp;
    ops.resolve_at = win_resolve_at;
    ops.create_at = win_create_at;
    ops.open_at = win_open_at;
    ops.stat_at = win_stat_at;
    ops.scan_folder = win_scan_folder;
    ops.trusts = win_trusts;
    ops.owner_of = win_owner_of;
    ops.rename_at = win_rename_at;
    ops.remove_at = win_remove_at;
    ops.flush_folder = win_flush_folder;
    ops.list_journals = win_list_journals;
    ops.folder_writable = win_folder_writable;
    ops.set_readers = win_set_readers;
    ops.path_folder_id = win_path_folder_id;
    ops.out_of_room = win_out_of_room;
    ops.free_room = win_free_room;
    return ops;
}

constexpr FileOps platform_fileops = win_fileops();
static_assert(fileops_missing(platform_fileops) == nullptr, "the Windows table lacks a member of FileOps");
