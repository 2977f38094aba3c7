// What identifies a file however it is reached.
#ifndef FILEID_H
#define FILEID_H

#include <cstdint>

// Device and inode (the device names the file system: what a flush of the
// file system reaches), or volume serial number and file index.
struct FileId {
    std::uint64_t volume;
    std::uint64_t index;
};

inline bool operator<(const FileId &a, const FileId &b)
{
    return a.volume != b.volume ? a.volume < b.volume : a.index < b.index;
}

inline bool operator==(const FileId &a, const FileId &b)
{
    return a.volume == b.volume && a.index == b.index;
}

#endif
