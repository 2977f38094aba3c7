// Files made durable together: one flush of each file system they lie on.
#ifndef FLUSHES_H
#define FLUSHES_H

#include <vector>

#include "fileio.h"

// A file to flush and its identity, whose volume names its file system.
struct ToFlush {
    filehandle h;
    FileId id;
    // Its modification time was set to `time`: a flush of its own must carry
    // that too (a data flush may leave it behind), a flush of its file system
    // does.
    bool timed = false;
    std::int64_t time = 0;
};

// Every file's writes on stable storage. A flush of a file system reaches
// that file system alone, so the files go by their volume: the files of a
// volume that holds more than one of them with one sync_fs on one of them;
// a file alone on its volume, and each file of a volume whose sync_fs
// failed, by its own flush (for a timed file, its time set again on stable
// storage). ok[k] tells whether files[k]'s writes are on
// stable storage.
std::vector<char> flush_together(const std::vector<ToFlush> &files);

#endif
