// The few file operations the converter needs. The conversion goes through a
// FileOps table so that tests can put a failing one in the platform's place.
#ifndef FILEIO_H
#define FILEIO_H

#include <cstddef>
#include <cstdint>

using filehandle = std::intptr_t;

// What identifies a file however it is reached (device and inode, or
// volume serial number and file index).
struct FileId {
    std::uint64_t volume;
    std::uint64_t index;
};

inline bool operator<(const FileId &a, const FileId &b)
{
    return a.volume != b.volume ? a.volume < b.volume : a.index < b.index;
}

struct OpenedFile {
    filehandle handle; // platform handle
    FileId id;         // identity of the open file
    std::int64_t size; // length in bytes when opened
};

struct FileOps {
    // Opens an existing regular file for reading and writing.
    bool (*open_rw)(const char *path, OpenedFile *f);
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
