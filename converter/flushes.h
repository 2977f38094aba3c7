// Files made durable together: one flush of each file system they lie on.
#ifndef FLUSHES_H
#define FLUSHES_H

#include <vector>

#include "fileio.h"

// A file to flush and its identity, whose volume names its file system.
struct ToFlush {
    filehandle h;
    FileId id;
};

// Every file's writes on stable storage. A flush of a file system reaches
// that file system alone, so the files go by their volume: the files of a
// volume that holds more than one of them with one sync_fs on one of them;
// a file alone on its volume, and each file of a volume whose sync_fs
// failed, by its own flush. ok[k] tells whether files[k]'s writes are on
// stable storage.
std::vector<char> flush_together(const std::vector<ToFlush> &files);

#endif
