/*
 * Creates or empties the output and writes it through a POSIX descriptor, which the handle carries
 * as an integer. out_open settles which file it is and leaves it empty at offset 0; out_write goes
 * on from the descriptor's position until out_close. Errors stay only in errno, so out_error must
 * be called before anything else changes it.
 */
#include "mkadf_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static int open_retried(const char *path, int flags, mode_t mode = 0)
{
    int fd;
    do
        fd = open(path, flags | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The look at the name tells a refusal before anything is opened; the
// open itself follows no link, and O_NONBLOCK keeps a FIFO put there since
// from holding it, which the check of the open file then refuses.
OutOpen out_open(const char *path, bool force, outhandle *h)
{
    struct stat st;
    bool there = lstat(path, &st) == 0;
    if (!there && errno != ENOENT)
        return OutOpen::failed;
    if (there && !S_ISREG(st.st_mode))
        return OutOpen::not_regular;
    if (there && !force)
        return OutOpen::exists;
    if (!there) {
        // O_EXCL turns a name that appeared since lstat into EEXIST instead of opening it. With
        // force that case falls through to the replacing open below.
        int fd = open_retried(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            *h = fd;
            return OutOpen::made;
        }
        if (errno != EEXIST)
            return OutOpen::failed;
        if (!force)
            return OutOpen::exists; // made by another meanwhile
    }
    int fd = open_retried(path, O_WRONLY | O_NONBLOCK);
    // O_NOFOLLOW gives ELOOP for a link; a FIFO without a reader gives ENXIO under O_NONBLOCK.
    if (fd < 0)
        return errno == ELOOP || errno == ENXIO ? OutOpen::not_regular : OutOpen::failed;
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || flags < 0) {
        close(fd);
        return OutOpen::failed;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return OutOpen::not_regular;
    }
    int r;
    do
        r = ftruncate(fd, 0);
    while (r != 0 && errno == EINTR);
    if (r != 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        // close may set errno itself and hide the cause that out_error reports.
        int saved = errno;
        close(fd);
        errno = saved;
        return OutOpen::failed;
    }
    *h = fd;
    return OutOpen::replaced;
}

bool out_write(outhandle h, const unsigned char *p, std::size_t n)
{
    while (n > 0) {
        // A short write is normal: p and n advance by what was taken, and the loop sends the rest.
        ssize_t r = write(int(h), p, n > (1u << 20) ? (1u << 20) : n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

bool out_close(outhandle h) { return close(int(h)) == 0; }

void out_remove(const char *path) { unlink(path); }

std::string out_error() { return std::strerror(errno); }
