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
    // Absolute seek.
    bool (*seek)(filehandle h, std::int64_t offset);
    // Bytes moved; fewer than n only at end of file (read) or on an error.
    std::size_t (*read)(filehandle h, void *buf, std::size_t n);
    std::size_t (*write)(filehandle h, const void *buf, std::size_t n);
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

    // A new file, which must not exist yet, for reading and writing.
    // *denied is set when the folder does not let us create it.
    bool (*create)(const char *path, filehandle *h, bool *denied);
    // An existing regular file, read only.
    bool (*open_read)(const char *path, OpenedFile *f);
    // Replaces `to` with `from`, atomically where the system can.
    bool (*rename)(const char *from, const char *to);
    bool (*remove)(const char *path);
    // The folder's names (creations, renames, removals) on stable storage.
    bool (*flush_folder)(const char *folder);
    // Everything written on the file system of h on stable storage. False
    // if that failed or cannot be done: the caller then flushes each file.
    bool (*sync_fs)(filehandle h);
    // The folder and the name of the file that path reaches, links followed.
    bool (*real_path)(const char *path, std::string *folder, std::string *name);
    // The names in folder that are journals (see is_journal_name).
    bool (*list_journals)(const char *folder, std::vector<std::string> *names);
};

extern const FileOps platform_fileops;

#endif
