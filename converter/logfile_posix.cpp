#include "logfile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// O_NOFOLLOW: a link at the name is refused, never written through;
// O_NONBLOCK: a FIFO there neither hangs the open nor passes the type check.
constexpr int log_flags = O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// A folder reached without reading it: one the caller may search but not
// list still holds a log the caller may read.
#ifdef O_PATH
constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

static int open_log(const char *name, int flags)
{
    int fd;
    do
        fd = open(name, flags | log_flags, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// O_NONBLOCK served only the open and the check, so it is cleared here and later reads and writes
// wait as usual. On failure the descriptor is closed and *h is left alone; on success the caller
// owns it.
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

bool log_open_append(const char *name, loghandle *h, bool *created)
{
    // Made new, or else opened as it is; a name removed or made between
    // the two is tried again.
    for (int tries = 0; tries < 16; tries++) {
        int fd = open_log(name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL);
        *created = fd >= 0;
        if (fd < 0 && errno == EEXIST)
            fd = open_log(name, O_WRONLY | O_APPEND);
        if (fd < 0 && errno == ENOENT)
            continue;
        if (fd < 0)
            return false;
        struct stat st;
        return keep_if(fd, fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid(), h);
    }
    return false;
}

bool log_set_readers(loghandle h, std::uint32_t bits)
{
    int r;
    do
        r = fchmod(int(h), mode_t(0600 | (bits & 0044)));
    while (r != 0 && errno == EINTR);
    return r == 0;
}

bool log_size(loghandle h, std::int64_t *size)
{
    struct stat st;
    if (fstat(int(h), &st) != 0)
        return false;
    *size = std::int64_t(st.st_size);
    return true;
}

static bool ours(uid_t uid) { return uid == geteuid() || uid == 0; }

// Nobody but its owner (ours) may have written the file st, in the folder
// dir: no write bit for its group or others, and none for the folder's
// either unless the folder is sticky (where only a name's owner and the
// folder's may rename or remove it).
static bool only_ours(const struct stat &st, const struct stat &dir)
{
    return ours(st.st_uid) && !(st.st_mode & (S_IWGRP | S_IWOTH)) && ours(dir.st_uid) &&
           (!(dir.st_mode & (S_IWGRP | S_IWOTH)) || (dir.st_mode & S_ISVTX));
}

LogOpen log_open_read(const char *name, loghandle *h)
{
    // The folder opened first, and the log through it: what is judged is
    // the folder the log was found in, whatever its path leads to now.
    std::string path = name;
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty() && !path.empty())
        last = "."; // a name ending in '/': the folder itself, refused below
    int dir;
    do
        dir = open(folder.c_str(), folder_flags);
    while (dir < 0 && errno == EINTR);
    if (dir < 0)
        return LogOpen::cannot_open;
    int fd;
    do
        fd = openat(dir, last.c_str(), O_RDONLY | log_flags);
    while (fd < 0 && errno == EINTR);
    struct stat st, ds;
    LogOpen r = LogOpen::ok;
    if (fd < 0) {
        // A link (O_NOFOLLOW's ELOOP) or a socket there is refused for what
        // it is; otherwise there is nothing there or the caller may not read it.
        bool there = fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode);
        r = there ? LogOpen::refused : LogOpen::cannot_open;
    } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        r = LogOpen::refused;
    } else if (fstat(dir, &ds) != 0 || !only_ours(st, ds)) {
        r = LogOpen::others;
    }
    close(dir);
    if (fd < 0)
        return r;
    if (r != LogOpen::ok) {
        close(fd);
        return r;
    }
    return keep_if(fd, true, h) ? LogOpen::ok : LogOpen::refused;
}

// Appends to bytes without clearing it; after an error, what was read so far stays there.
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
    // A write may take less than it was given: of 100 bytes with 60 taken, p moves on by 60 and
    // the loop asks for the other 40.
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
    // PATH_MAX is a first guess: ERANGE means the buffer was too small, so it doubles until the
    // path fits.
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
