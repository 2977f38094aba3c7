#include "fileio.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static int open_retried(const char *path, int flags)
{
    int fd;
    do
        fd = open(path, flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

static bool is_file(int fd, const FileId &expect, struct stat *st)
{
    return fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_dev == dev_t(expect.volume) &&
           st->st_ino == ino_t(expect.index);
}

// Read-write access to what the O_PATH descriptor pfd holds, through its
// entry in /proc: the very file that was checked, never a new look-up of the
// name. -1 with ENOENT where /proc is not there.
static int reopen_rw(int pfd)
{
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", pfd);
    return open_retried(self, O_RDWR | O_NOCTTY);
}

// Where /proc is missing: O_NONBLOCK keeps the open from hanging on a FIFO
// swapped in since the check, which the check below then refuses.
static int open_checked(const char *path, int nofollow, const FileId &expect)
{
    int fd = open_retried(path, O_RDWR | O_NOCTTY | O_NONBLOCK | nofollow);
    struct stat st;
    int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
    if (fd >= 0 && (!is_file(fd, expect, &st) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The file is first reached without being opened for reading or writing
// (O_PATH), so a device, FIFO or socket put in its place is never opened.
static bool posix_open_rw(const char *path, const FileId &expect, bool follow, OpenedFile *f)
{
    int nofollow = follow ? 0 : O_NOFOLLOW;
    int fd = -1;
    struct stat st;
#ifdef O_PATH
    int pfd = open_retried(path, O_PATH | nofollow);
    if (pfd < 0)
        return false;
    if (is_file(pfd, expect, &st)) {
        fd = reopen_rw(pfd);
        if (fd < 0 && errno == ENOENT)
            fd = open_checked(path, nofollow, expect);
    }
    close(pfd);
#else
    fd = open_checked(path, nofollow, expect);
#endif
    if (fd < 0)
        return false;
    if (!is_file(fd, expect, &st)) {
        close(fd);
        return false;
    }
    f->handle = fd;
    f->id = expect;
    f->size = st.st_size;
    return true;
}

static bool posix_seek(filehandle h, std::int64_t offset)
{
    return lseek(int(h), off_t(offset), SEEK_SET) == off_t(offset);
}

// Repeats a read or write until n bytes have moved, the file ends or an
// error other than an interruption comes back; returns the bytes moved.
template <typename Transfer>
static std::size_t repeat(std::size_t n, Transfer transfer)
{
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = transfer(done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += std::size_t(r);
    }
    return done;
}

static std::size_t posix_read(filehandle h, void *buf, std::size_t n)
{
    return repeat(n, [&](std::size_t done) {
        return read(int(h), static_cast<char *>(buf) + done, n - done);
    });
}

static std::size_t posix_write(filehandle h, const void *buf, std::size_t n)
{
    return repeat(n, [&](std::size_t done) {
        return write(int(h), static_cast<const char *>(buf) + done, n - done);
    });
}

// Not retried on EINTR: the descriptor is gone either way, and whether
// the data arrived is then unknown, so that counts as a failure too.
static bool posix_close(filehandle h)
{
    return close(int(h)) == 0;
}

const FileOps platform_fileops = {posix_open_rw, posix_seek, posix_read, posix_write, posix_close};
