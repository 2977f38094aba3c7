// What the POSIX half of the file interface takes from Linux (see
// fileio_system.h): O_PATH descriptors and /proc, open-file-description
// locks, syncfs, sync_file_range and nanosecond times.
#include "fileio_system.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// The entry of descriptor fd in /proc. Through thread-self, threads that
// look at files together do not all take the lock of the one process.
static void fd_entry(char (&entry)[40], int fd)
{
    static bool threads = access("/proc/thread-self/fd", F_OK) == 0; // the system's, told once
    std::snprintf(entry, sizeof entry, threads ? "/proc/thread-self/fd/%d" : "/proc/self/fd/%d", fd);
}

int reach_at(int at, const char *path, bool follow)
{
    return retried([&] { return openat(at, path, O_PATH | (follow ? 0 : O_NOFOLLOW) | O_CLOEXEC); });
}

// Through the descriptor's entry in /proc: the very file that was checked,
// never a new look-up of the name. -1 with ENOENT where /proc is not there.
int reopen(int reached, int mode)
{
    char entry[40];
    fd_entry(entry, reached);
    return retried([&] { return open(entry, mode | O_NOCTTY | O_CLOEXEC); });
}

// The open file itself where the kernel takes an empty path (faccessat2),
// else its entry in /proc, else its name.
bool could_write(int fd, const char *path)
{
    if (faccessat(fd, "", W_OK, AT_EMPTY_PATH | AT_EACCESS) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOENT)
        return false;
    char entry[40];
    fd_entry(entry, fd);
    return access(entry, W_OK) == 0 || (errno == ENOENT && access(path, W_OK) == 0);
}

std::int64_t mtime_ns(const struct stat &st)
{
    return std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

int flush_data(int fd) { return retried([&] { return fdatasync(fd); }); }

int flush_whole(int fd) { return retried([&] { return fsync(fd); }); }

void start_writeback(int fd, std::int64_t offset, std::int64_t n)
{
    sync_file_range(fd, off_t(offset), off_t(n), SYNC_FILE_RANGE_WRITE);
}

static struct flock whole_file(short type)
{
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET; // start 0, length 0: the whole file, however it grows
    return fl;
}

static bool unsupported(int e) { return e == ENOLCK || e == EOPNOTSUPP || e == ENOSYS; }

// An open-file-description lock belongs to this open, not to the process,
// so no other close in the program drops it; flock where the kernel has none.
LockResult lock_file(int fd)
{
    struct flock fl = whole_file(F_WRLCK);
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0)
        return LockResult::locked;
    if (errno == EAGAIN || errno == EACCES)
        return LockResult::held;
    if (unsupported(errno))
        return LockResult::unsupported;
    if (retried([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0)
        return LockResult::locked;
    return errno == EWOULDBLOCK ? LockResult::held : LockResult::unsupported;
}

LockState query_lock(int fd)
{
    struct flock fl = whole_file(F_WRLCK);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return LockState::unknown;
    return fl.l_type == F_UNLCK ? LockState::free : LockState::held;
}

// Linux's syncfs writes every dirty page and buffer of the file system and
// waits for them, but sends the disk a cache flush only where the file
// system's own sync does: ext4, xfs and btrfs do, FAT never does, exFAT
// only when it clears its volume's dirty flag. What syncfs wrote can then
// still sit in the disk's volatile cache and be lost, out of order, in a
// power cut. An fdatasync of a file of it ends with that flush on every
// file system (the file is clean by then, so nothing else is written); on
// the others it costs one more cache flush, a fraction of a millisecond
// beside the syncfs.
bool sync_file_system(int fd) { return retried([&] { return syncfs(fd); }) == 0 && flush_data(fd) == 0; }
