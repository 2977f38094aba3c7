#include "fileio.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// O_NONBLOCK keeps the open itself from hanging on a FIFO or device that
// the check below then refuses.
static bool posix_open_rw(const char *path, OpenedFile *f)
{
    int fd;
    do
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    struct stat st;
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return false;
    }
    f->handle = fd;
    f->id.volume = static_cast<std::uint64_t>(st.st_dev);
    f->id.index = static_cast<std::uint64_t>(st.st_ino);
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
