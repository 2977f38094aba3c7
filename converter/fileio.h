// The few file operations the converter needs. The conversion goes through a
// FileOps table so that tests can put a failing one in the platform's place.
#ifndef FILEIO_H
#define FILEIO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fileid.h"

using filehandle = std::intptr_t;
using folderhandle = std::intptr_t;

struct OpenedFile {
    filehandle handle;      // platform handle
    FileId id;              // identity of the open file
    std::int64_t size;      // length in bytes when opened
    std::uint32_t mode = 0; // its permission bits (POSIX; 0 where there are none)
};

// An entry of a folder as it is, a link not followed: what a journal's
// census needs to know of a file before it opens it, if it does.
struct EntryInfo {
    bool regular = false; // a regular file: no link, folder, device, FIFO or socket
    FileId id = {};
    std::int64_t size = 0;
    std::int64_t stamp = 0; // its modification time, in the units of FileOps::mtime
    std::string owner;    // who owns it, as FileOps::trusts compares owners
};

// A name in a folder and the index of the file it names (the index part of
// its FileId, as the folder's listing gives it).
struct FolderName {
    std::uint64_t index;
    std::string name;
};

// Whether another run holds a file.
enum class LockResult {
    locked,      // ours until the handle is closed
    held,        // another open file holds it: in use
    unsupported, // the file system keeps no locks: go on without
};

enum class LockState {
    free,    // nobody holds it
    held,    // another run holds it
    unknown, // no way to tell without taking it
};

struct FileOps {
    // Not an aggregate: a table is filled member by member, by name (see
    // fileops_missing), and a list of functions by position does not compile.
    explicit FileOps() = default;

    // Opens for reading and writing the regular file at path that is the
    // file `expect`; a link at the end of path is followed only if `follow`.
    // Nothing else is ever opened for reading or writing, whatever path has
    // become since it was judged.
    bool (*open_rw)(const char *path, const FileId &expect, bool follow, OpenedFile *f) = nullptr;
    // The same file read only, for a survey that must not disturb a run
    // converting it; *writable tells whether open_rw could open it.
    bool (*open_ro)(const char *path, const FileId &expect, bool follow, OpenedFile *f, bool *writable) = nullptr;
    // Bytes moved at offset (no position is kept); fewer than n only at end
    // of file (read) or on an error.
    std::size_t (*read_at)(filehandle h, std::int64_t offset, void *buf, std::size_t n) = nullptr;
    std::size_t (*write_at)(filehandle h, std::int64_t offset, const void *buf, std::size_t n) = nullptr;
    // False if the close reports an error (data may not have reached the file).
    bool (*close)(filehandle h) = nullptr;

    // Current length in bytes.
    bool (*size)(filehandle h, std::int64_t *size) = nullptr;
    // The modification time, in the platform's units (ns since 1970 on
    // POSIX, 100 ns since 1601 on Windows), as the record keeps it.
    bool (*mtime)(filehandle h, std::int64_t *t) = nullptr;
    // Gives the file that modification time (futimens, SetFileTime; a
    // handle that only reads may do it too). With durable, the time and
    // the file's data are on stable storage when it returns (fsync,
    // FlushFileBuffers); else the time is only set. Fails where the file
    // system or the caller's rights forbid it (POSIX: the owner or the
    // superuser alone may set a time).
    bool (*set_mtime)(filehandle h, std::int64_t t, bool durable) = nullptr;
    // The file's data on stable storage (fdatasync, FlushFileBuffers).
    bool (*flush)(filehandle h) = nullptr;
    // Starts writing n bytes at offset to the disk without waiting, so that
    // a later flush has less left to do (a hint: nothing where unsupported).
    void (*start_writeback)(filehandle h, std::int64_t offset, std::int64_t n) = nullptr;
    // An exclusive lock on the whole file, never waiting. On Windows the
    // open's share mode is the lock, and this only confirms it.
    LockResult (*lock)(filehandle h) = nullptr;
    // Whether another open file holds the lock, taking none (a survey).
    LockState (*lock_query)(filehandle h) = nullptr;

    // Everything written on the file system of h on stable storage, and
    // nothing of another file system: it stands only for files whose FileId
    // has h's volume (flush_together, flushes.h). False if that failed or
    // cannot be done: the caller then flushes each file.
    bool (*sync_fs)(filehandle h) = nullptr;
    // A folder, opened once: every journal operation goes through its
    // handle, so a folder renamed or swapped meanwhile cannot redirect them.
    // A path of any length (one component at a time where it is longer than
    // the system takes at once).
    bool (*open_folder)(const char *path, folderhandle *d) = nullptr;
    void (*close_folder)(folderhandle d) = nullptr;
    // The folder's own identity, and when its names last changed (ns since
    // 1970 by the file system's clock; 0 if it cannot be told).
    bool (*folder_id)(folderhandle d, FileId *id) = nullptr;
    std::int64_t (*folder_stamp)(folderhandle d) = nullptr;
    // Where the name in d leads if it is a link, followed to its end: the
    // folder of the file (a new handle, *to; -1 when name is no link, and
    // the file is d's), its name there and that folder's path as the chain
    // of links spells it (for messages). False if it cannot be followed.
    bool (*resolve_at)(folderhandle d, const std::string &name, folderhandle *to, std::string *to_name,
                       std::string *to_path) = nullptr;
    // A new file name in d, which must not exist yet, for reading and
    // writing, and its identity; *denied when the folder does not let us
    // create it.
    bool (*create_at)(folderhandle d, const char *name, filehandle *h, FileId *id, bool *denied) = nullptr;
    // The regular file name in d, reached without a link, read only (or
    // for reading and writing); *owner says who owns it (see trusts). What
    // is not a regular file (a device, FIFO or socket put there) is never
    // opened for reading or writing.
    bool (*open_at)(folderhandle d, const char *name, bool write, OpenedFile *f, std::string *owner) = nullptr;
    // The entry name in d as it is, without opening it.
    bool (*stat_at)(folderhandle d, const char *name, EntryInfo *e) = nullptr;
    // Every name in d that may be a regular file, with its index.
    bool (*scan_folder)(folderhandle d, std::vector<FolderName> *names) = nullptr;
    // True if a file of `owner` may speak for a file owned by `of` ("": for
    // any file): owned by the caller, by the superuser or (with `of`) by
    // that file's owner, or the file system keeps no owners.
    bool (*trusts)(const std::string &owner, const std::string &of) = nullptr;
    // Who owns the open file h (as trusts compares owners).
    bool (*owner_of)(filehandle h, std::string *owner) = nullptr;
    bool (*rename_at)(folderhandle d, const char *from, const char *to) = nullptr;
    bool (*remove_at)(folderhandle d, const char *name) = nullptr;
    // The folder's names (creations, renames, removals) on stable storage.
    bool (*flush_folder)(folderhandle d) = nullptr;
    // The names in d that are journals (see is_journal_name).
    bool (*list_journals)(folderhandle d, std::vector<std::string> *names) = nullptr;
    // Whether a new file could be made in d, judged without making one:
    // write and search rights of the effective user, a mount that is not
    // read only.
    bool (*folder_writable)(folderhandle d) = nullptr;
    // The journal h readable by its owner alone, and by the group and
    // others as far as `bits` (of 0044) say (POSIX; nothing elsewhere).
    bool (*set_readers)(filehandle h, std::uint32_t bits) = nullptr;
    // The identity of the folder that path leads to now, looked up without
    // opening it (as folder_id would give it); false if it cannot be told so
    // (nothing there, no folder, a path longer than the system takes at
    // once), and the caller then opens the path to find out.
    bool (*path_folder_id)(const char *path, FileId *id) = nullptr;
    // Whether the call that just failed on this thread failed for want of
    // room on its file system: no space left, or the user's quota spent.
    // Asked at once, before any other call.
    bool (*out_of_room)() = nullptr;
    // The bytes that new files in d could still take on its file system,
    // as far as it tells (for this user; 0 when it has no file left to
    // give); false if it cannot be told.
    bool (*free_room)(folderhandle d, std::int64_t *bytes) = nullptr;
};

// The name of the first member ops lacks (a null pointer); nullptr when it
// has every one. Each member is named here once, in the order of FileOps
// (the count below stops the build when one is added without it). The
// platform's tables and the crash simulator's assert it as they compile, a
// test's double where it is made, and a run the table it goes through as it
// starts (debug builds).
constexpr const char *fileops_missing(const FileOps &ops)
{
    return !ops.open_rw         ? "open_rw"
         : !ops.open_ro         ? "open_ro"
         : !ops.read_at         ? "read_at"
         : !ops.write_at        ? "write_at"
         : !ops.close           ? "close"
         : !ops.size            ? "size"
         : !ops.mtime           ? "mtime"
         : !ops.set_mtime       ? "set_mtime"
         : !ops.flush           ? "flush"
         : !ops.start_writeback ? "start_writeback"
         : !ops.lock            ? "lock"
         : !ops.lock_query      ? "lock_query"
         : !ops.sync_fs         ? "sync_fs"
         : !ops.open_folder     ? "open_folder"
         : !ops.close_folder    ? "close_folder"
         : !ops.folder_id       ? "folder_id"
         : !ops.folder_stamp    ? "folder_stamp"
         : !ops.resolve_at      ? "resolve_at"
         : !ops.create_at       ? "create_at"
         : !ops.open_at         ? "open_at"
         : !ops.stat_at         ? "stat_at"
         : !ops.scan_folder     ? "scan_folder"
         : !ops.trusts          ? "trusts"
         : !ops.owner_of        ? "owner_of"
         : !ops.rename_at       ? "rename_at"
         : !ops.remove_at       ? "remove_at"
         : !ops.flush_folder    ? "flush_folder"
         : !ops.list_journals   ? "list_journals"
         : !ops.folder_writable ? "folder_writable"
         : !ops.set_readers     ? "set_readers"
         : !ops.path_folder_id  ? "path_folder_id"
         : !ops.out_of_room     ? "out_of_room"
         : !ops.free_room       ? "free_room"
         : nullptr;
}
static_assert(sizeof(FileOps) == 33 * sizeof(void (*)()), "every member of FileOps is named in fileops_missing");

extern const FileOps platform_fileops;

// The file operations every conversion, journal and recovery goes through:
// the platform's unless a test puts its own in place.
extern const FileOps *fileops;

// How many files the process may hold open at once, after raising its own
// limit as far as the system lets it (a batch keeps its files open).
std::size_t open_files_allowed();

// The process's table of open files grown to hold n at once (at most what
// it may open), before a second thread exists: growing it while threads
// share it waits each time for all of them to pass a quiet point, some
// milliseconds in which no file opens.
void reserve_open_files(std::size_t n);

#endif
