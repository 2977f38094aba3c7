// The few file operations the converter needs. The conversion goes through a
// FileOps table so that tests can put a failing one in the platform's place.
#ifndef FILEIO_H
#define FILEIO_H

#include <cstddef>
#include <cstdint>

#include "fileid.h"

using filehandle = std::intptr_t;


struct OpenedFile {
    filehandle handle; // platform handle
    FileId id;         // identity of the open file
    std::int64_t size; // length in bytes when opened
};

struct FileOps {
    // Opens for reading and writing the regular file at path that is the
    // file `expect`; a link at the end of path is followed only if `follow`.
    // Nothing else is ever opened for reading or writing, whatever path has
    // become since it was judged.
    bool (*open_rw)(const char *path, const FileId &expect, bool follow, OpenedFile *f);
    // Absolute seek.
    bool (*seek)(filehandle h, std::int64_t offset);
    // Bytes moved; fewer than n only at end of file (read) or on an error.
    std::size_t (*read)(filehandle h, void *buf, std::size_t n);
    std::size_t (*write)(filehandle h, const void *buf, std::size_t n);
    // False if the close reports an error (data may not have reached the file).
    bool (*close)(filehandle h);
};

extern const FileOps platform_fileops;

#endif
