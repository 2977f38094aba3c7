#include "logfile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// O_NOFOLLOW: a link at the name is refused, never written through;
// O_NONBLOCK: a FIFO there neither hangs the open nor passes the type check.
static int open_log(const char *name, int flags)
{
    int fd;
    do
        fd = open(name, flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    return fd;
}

static bool keep_if(int fd, bool ok, loghandle *h)
{
    int flags = ok ? fcntl(fd, F_GETFL) : -1;
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return false;
    }
    *h = fd;
    return true;
}

bool log_open_append(const char *name, loghandle *h)
{
    int fd = open_log(name, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0)
        return false;
    struct stat st;
    return keep_if(fd, fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid(), h);
}

LogOpen log_open_read(const char *name, loghandle *h)
{
    int fd = open_log(name, O_RDONLY);
    if (fd < 0) {
        // A link (O_NOFOLLOW's ELOOP) or a socket there is refused for what
        // it is; otherwise there is nothing there or the caller may not read it.
        struct stat st;
        return lstat(name, &st) == 0 && !S_ISREG(st.st_mode) ? LogOpen::refused : LogOpen::cannot_open;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0);
    return keep_if(fd, ok, h) ? LogOpen::ok : LogOpen::refused;
}

bool log_read_all(loghandle h, std::string *bytes)
{
    char buf[65536];
    for (;;) {
        ssize_t r = read(int(h), buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            return true;
        bytes->append(buf, std::size_t(r));
    }
}

bool log_write(loghandle h, const char *p, std::size_t n)
{
    while (n > 0) {
        ssize_t r = write(int(h), p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

bool log_flush(loghandle h)
{
    int r;
    do
        r = fdatasync(int(h));
    while (r != 0 && errno == EINTR);
    return r == 0;
}

bool log_close(loghandle h) { return close(int(h)) == 0; }

bool file_mtime(filehandle h, std::int64_t *t)
{
    struct stat st;
    if (fstat(int(h), &st) != 0)
        return false;
    *t = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

bool absolute_path(const char *path, std::string *abs)
{
    char *real = realpath(path, nullptr);
    if (!real)
        return false;
    *abs = real;
    std::free(real);
    return true;
}

bool current_folder(std::string *folder)
{
    std::string buf(PATH_MAX, '\0');
    while (!getcwd(&buf[0], buf.size())) {
        if (errno != ERANGE)
            return false;
        buf.resize(buf.size() * 2);
    }
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    *folder = buf;
    return true;
}

long process_id() { return long(getpid()); }
