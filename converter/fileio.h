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
    filehandle handle; // platform handle
    FileId id;         // identity of the open file
    std::int64_t size; // length in bytes when opened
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
    // Opens for reading and writing the regular file at path that is the
    // file `expect`; a link at the end of path is followed only if `follow`.
    // Nothing else is ever opened for reading or writing, whatever path has
    // become since it was judged.
    bool (*open_rw)(const char *path, const FileId &expect, bool follow, OpenedFile *f);
    // The same file read only, for a survey that must not disturb a run
    // converting it; *writable tells whether open_rw could open it.
    bool (*open_ro)(const char *path, const FileId &expect, bool follow, OpenedFile *f, bool *writable);
    // Bytes moved at offset (no position is kept); fewer than n only at end
    // of file (read) or on an error.
    std::size_t (*read_at)(filehandle h, std::int64_t offset, void *buf, std::size_t n);
    std::size_t (*write_at)(filehandle h, std::int64_t offset, const void *buf, std::size_t n);
    // False if the close reports an error (data may not have reached the file).
    bool (*close)(filehandle h);

    // Current length in bytes.
    bool (*size)(filehandle h, std::int64_t *size);
    // The file's data on stable storage (fdatasync, FlushFileBuffers).
    bool (*flush)(filehandle h);
    // Starts writing n bytes at offset to the disk without waiting, so that
    // a later flush has less left to do (a hint: nothing where unsupported).
    void (*start_writeback)(filehandle h, std::int64_t offset, std::int64_t n);
    // An exclusive lock on the whole file, never waiting. On Windows the
    // open's share mode is the lock, and this only confirms it.
    LockResult (*lock)(filehandle h);
    // Whether another open file holds the lock, taking none (a survey).
    LockState (*lock_query)(filehandle h);

    // Everything written on the file system of h on stable storage. False
    // if that failed or cannot be done: the caller then flushes each file.
    bool (*sync_fs)(filehandle h);
    // The folder and the name of the file that path reaches, links followed.
    bool (*real_path)(const char *path, std::string *folder, std::string *name);

    // A folder, opened once: every journal operation goes through its
    // handle, so a folder renamed or swapped meanwhile cannot redirect them.
    bool (*open_folder)(const char *path, folderhandle *d);
    void (*close_folder)(folderhandle d);
    // A new file name in d, which must not exist yet, for reading and
    // writing; *denied when the folder does not let us create it.
    bool (*create_at)(folderhandle d, const char *name, filehandle *h, bool *denied);
    // The regular file name in d, reached without a link, read only (or
    // for reading and writing); *owner says who owns it (see trusts).
    bool (*open_at)(folderhandle d, const char *name, bool write, OpenedFile *f, std::string *owner);
    // True if a file of `owner` may speak for the file h: owned by the
    // caller, by h's owner or by the superuser (or the system cannot say).
    bool (*trusts)(const std::string &owner, filehandle h);
    bool (*rename_at)(folderhandle d, const char *from, const char *to);
    bool (*remove_at)(folderhandle d, const char *name);
    // The folder's names (creations, renames, removals) on stable storage.
    bool (*flush_folder)(folderhandle d);
    // The names in d that are journals (see is_journal_name).
    bool (*list_journals)(folderhandle d, std::vector<std::string> *names);
    // Whether a new file could be made in d, judged without making one:
    // write and search rights of the effective user, a mount that is not
    // read only.
    bool (*folder_writable)(folderhandle d);
};

extern const FileOps platform_fileops;

// How many files the process may hold open at once, after raising its own
// limit as far as the system lets it (a batch keeps its files open).
std::size_t open_files_allowed();

#endif
