// What the POSIX half of the file interface (fileio_posix.cpp) takes from
// the system it runs on: the calls that POSIX leaves to each system or that
// only some systems have. Linux gives them in fileio_linux.cpp; another
// system gives them in a file of its own, which CMakeLists.txt picks.
//
// What a port would write, call by call:
// - FreeBSD: reach_at with O_PATH, reopen by an openat of "" from it
//   (O_EMPTY_PATH); could_write by faccessat of the path; locks by flock
//   alone (query_lock: unknown); no syncfs (false: each file is flushed);
//   st_mtim; fdatasync and fsync; start_writeback does nothing.
// - macOS: no O_PATH (reach_at fails with ENOSYS); could_write, locks and
//   sync_file_system as on FreeBSD; st_mtimespec; the flushes by fcntl
//   F_FULLFSYNC, since fsync there stops short of the disk's cache.
#ifndef FILEIO_SYSTEM_H
#define FILEIO_SYSTEM_H

#include <cerrno>
#include <cstdint>

#include <sys/stat.h>

#include "fileio.h"

// call() again while a signal interrupts it (-1 with EINTR); what it
// returned last.
template <typename Call>
int retried(Call call)
{
    int r;
    do
        r = call();
    while (r < 0 && errno == EINTR);
    return r;
}

// ---- opening only the file that was judged

// A descriptor of the entry path (from folder at, AT_FDCWD: the working
// folder; a link at its end followed only if follow) that opens it for
// neither reading nor writing, so that what it is can be checked before it
// is opened: a device, FIFO or socket put in its place is then never
// opened. -1 with ENOSYS where the system has no such descriptor: the
// caller then opens the name without waiting (O_NONBLOCK) and checks what
// it opened.
int reach_at(int at, const char *path, bool follow);

// The very file that the descriptor of reach_at holds, opened with mode (no
// new look-up of a name); -1 with ENOENT where the system cannot do that
// now, and the caller then opens the name as if nothing were reached.
int reopen(int reached, int mode);

// Whether the file open as fd (at path) could be opened for writing by the
// effective user: by its own access rules and those of its file system (a
// mount read only included).
bool could_write(int fd, const char *path);

// ---- times, flushes and locks

// A file's modification time, in ns since 1970.
std::int64_t mtime_ns(const struct stat &st);

// The file fd on stable storage: its data (flush_data), or its data and
// its times and size too (flush_whole); 0, or -1 with errno. Retried while a
// signal interrupts it.
int flush_data(int fd);
int flush_whole(int fd);

// FileOps::start_writeback, lock, lock_query and sync_fs (fileio.h) on a
// descriptor.
void start_writeback(int fd, std::int64_t offset, std::int64_t n);
LockResult lock_file(int fd);
LockState query_lock(int fd);
bool sync_file_system(int fd);

#endif
