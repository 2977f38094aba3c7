// The file interface on POSIX systems. What POSIX leaves to each system (a
// descriptor that reaches a file without opening it, locks, the flushes,
// nanosecond times) comes from fileio_system.h, in a small file per system.
#include "fileio.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "fileio_system.h"
#include "filename.h"

static int open_retried(const char *path, int flags)
{
    return retried([&] { return open(path, flags | O_CLOEXEC); });
}

static bool is_file(int fd, const FileId &expect, struct stat *st)
{
    return fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_dev == dev_t(expect.volume) &&
           st->st_ino == ino_t(expect.index);
}

// A recording with no write bit for anyone is marked protected (as a
// read-only file on Windows): not written, by root neither.
static bool may_write(const struct stat &st) { return (st.st_mode & 0222) != 0; }

// Where the file cannot be reached first: O_NONBLOCK keeps the open from
// hanging on a FIFO swapped in since the check, which the check below then
// refuses.
static int open_checked(const char *path, int mode, const FileId &expect)
{
    int fd = open_retried(path, mode | O_NOCTTY | O_NONBLOCK);
    struct stat st;
    int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
    if (fd >= 0 && (!is_file(fd, expect, &st) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The file is first reached without being opened for reading or writing
// (reach_at), so a device, FIFO or socket put in its place is never opened.
static bool open_judged(const char *path, const FileId &expect, bool follow, int mode, OpenedFile *f)
{
    mode |= follow ? 0 : O_NOFOLLOW;
    const bool write = (mode & O_ACCMODE) != O_RDONLY;
    int fd = -1;
    struct stat st;
    bool checked = false; // fd is the very file pfd holds, st its state
    int pfd = reach_at(AT_FDCWD, path, follow);
    if (pfd < 0 && errno != ENOSYS)
        return false;
    if (pfd < 0) {
        fd = open_checked(path, mode, expect);
    } else {
        if (is_file(pfd, expect, &st) && (!write || may_write(st))) {
            fd = reopen(pfd, mode & ~O_NOFOLLOW);
            checked = fd >= 0;
            if (fd < 0 && errno == ENOENT)
                fd = open_checked(path, mode, expect);
        }
        close(pfd);
    }
    if (fd < 0)
        return false;
    if ((!checked && !is_file(fd, expect, &st)) || (write && !may_write(st))) {
        close(fd);
        return false;
    }
    f->handle = fd;
    f->id = expect;
    f->size = st.st_size;
    f->mode = std::uint32_t(st.st_mode & 07777);
    return true;
}

static bool posix_open_rw(const char *path, const FileId &expect, bool follow, OpenedFile *f)
{
    return open_judged(path, expect, follow, O_RDWR, f);
}

// Writable as a run would open it: by the access rules of the file and of
// its file system (a read-only mount included).
static bool posix_open_ro(const char *path, const FileId &expect, bool follow, OpenedFile *f, bool *writable)
{
    if (!open_judged(path, expect, follow, O_RDONLY, f))
        return false;
    // A protected file (no write bit for anyone) open_rw refuses.
    *writable = (f->mode & 0222) != 0 && could_write(int(f->handle), path);
    return true;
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

static std::size_t posix_read_at(filehandle h, std::int64_t offset, void *buf, std::size_t n)
{
    if (offset < 0)
        return 0;
    return repeat(n, [&](std::size_t done) {
        return pread(int(h), static_cast<char *>(buf) + done, n - done, off_t(offset + std::int64_t(done)));
    });
}

static std::size_t posix_write_at(filehandle h, std::int64_t offset, const void *buf, std::size_t n)
{
    if (offset < 0)
        return 0;
    return repeat(n, [&](std::size_t done) {
        return pwrite(int(h), static_cast<const char *>(buf) + done, n - done, off_t(offset + std::int64_t(done)));
    });
}

// Not retried on EINTR: the descriptor is gone either way, and whether
// the data arrived is then unknown, so that counts as a failure too.
static bool posix_close(filehandle h)
{
    return close(int(h)) == 0;
}

static bool posix_size(filehandle h, std::int64_t *size)
{
    struct stat st;
    if (fstat(int(h), &st) != 0)
        return false;
    *size = st.st_size;
    return true;
}

static bool posix_mtime(filehandle h, std::int64_t *t)
{
    struct stat st;
    if (fstat(int(h), &st) != 0)
        return false;
    *t = mtime_ns(st);
    return true;
}

static bool posix_flush(filehandle h) { return flush_data(int(h)) == 0; }

// The access time is left as it is. A flush of the data alone need not
// carry a time to the disk: a whole one does.
static bool posix_set_mtime(filehandle h, std::int64_t t, bool durable)
{
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    std::int64_t sec = t / 1000000000, ns = t % 1000000000;
    if (ns < 0)
        sec--, ns += 1000000000;
    times[1].tv_sec = time_t(sec);
    times[1].tv_nsec = long(ns);
    if (futimens(int(h), times) != 0)
        return false;
    return !durable || flush_whole(int(h)) == 0;
}

static void posix_start_writeback(filehandle h, std::int64_t offset, std::int64_t n)
{
    start_writeback(int(h), offset, n);
}

static LockResult posix_lock(filehandle h) { return lock_file(int(h)); }

static LockState posix_lock_query(filehandle h) { return query_lock(int(h)); }

static bool posix_sync_fs(filehandle h) { return sync_file_system(int(h)); }

// ---- journals, through a handle of their folder

static int open_dir(int at, const char *path)
{
    return retried([&] { return openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

// The folder at path from folder `at` (AT_FDCWD: the working folder), one
// component at a time where the whole path is longer than the system
// takes at once.
static int open_dir_path(int at, const std::string &path)
{
    int fd = open_dir(at, path.c_str());
    if (fd >= 0 || errno != ENAMETOOLONG)
        return fd;
    int cur = open_dir(at, path[0] == '/' ? "/" : ".");
    for (std::size_t i = 0; cur >= 0 && i < path.size();) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        if (j > i) {
            int next = open_dir(cur, path.substr(i, j - i).c_str());
            close(cur);
            cur = next;
        }
        i = j + 1;
    }
    return cur;
}

static bool posix_open_folder(const char *path, folderhandle *d)
{
    int fd = open_dir_path(AT_FDCWD, path);
    if (fd < 0)
        return false;
    *d = fd;
    return true;
}

static bool posix_folder_id(folderhandle d, FileId *id)
{
    struct stat st;
    if (fstat(int(d), &st) != 0)
        return false;
    *id = {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
    return true;
}

static bool posix_path_folder_id(const char *path, FileId *id)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    *id = {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
    return true;
}

static std::int64_t posix_folder_stamp(folderhandle d)
{
    struct stat st;
    if (fstat(int(d), &st) != 0)
        return 0;
    return mtime_ns(st);
}

// The text of the link name in d.
static bool read_link(int d, const std::string &name, std::string *target)
{
    for (std::size_t cap = 256; cap <= (1u << 20); cap *= 4) {
        target->assign(cap, '\0');
        ssize_t n = readlinkat(d, name.c_str(), &(*target)[0], cap);
        if (n <= 0)
            return false;
        if (std::size_t(n) < cap) {
            target->resize(std::size_t(n));
            return true;
        }
    }
    return false;
}

static bool is_link_at(int d, const std::string &name)
{
    struct stat st;
    return fstatat(d, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Links are followed by hand, one at a time, from the folder that holds
// each: no path of the whole chain is ever looked up at once, so no length
// limit of the system applies.
static bool posix_resolve_at(folderhandle d, const std::string &name, folderhandle *to, std::string *to_name,
                             std::string *to_path)
{
    *to = -1;
    if (!is_link_at(int(d), name))
        return true; // the file, if there is one, is d's
    int dir = fcntl(int(d), F_DUPFD_CLOEXEC, 0);
    std::string n = name, path, target;
    for (int hops = 0; dir >= 0 && hops < 40 && read_link(dir, n, &target); hops++) {
        std::size_t slash = target.rfind('/');
        n = target.substr(slash == std::string::npos ? 0 : slash + 1);
        if (n.empty() || n == "." || n == "..")
            break;
        if (slash != std::string::npos) {
            std::string up = target.substr(0, slash + 1);
            int next = open_dir_path(dir, up);
            close(dir);
            dir = next;
            path = up[0] == '/' ? up : path + up;
        }
        if (dir >= 0 && !is_link_at(dir, n)) {
            *to = dir;
            *to_name = n;
            *to_path = path;
            return true;
        }
    }
    if (dir >= 0)
        close(dir);
    return false;
}

static void posix_close_folder(folderhandle d) { close(int(d)); }

// Readable by its owner alone until set_readers says more.
static bool posix_create_at(folderhandle d, const char *name, filehandle *h, FileId *id, bool *denied)
{
    int fd;
    do
        fd = openat(int(d), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    *denied = fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) != 0) {
        close(fd);
        fd = -1;
    }
    if (fd < 0)
        return false;
    *h = fd;
    *id = {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
    return true;
}

// The name is first reached without being opened for reading or writing
// (reach_at, no link followed), so a device or FIFO put there is never
// opened; where it cannot be reached so or opened again from there,
// O_NONBLOCK keeps a FIFO from hanging the open and the type check refuses
// it.
static int open_plain_at(int d, const char *name, int mode, struct stat *st)
{
    int fd = -1;
    int pfd = reach_at(d, name, false);
    if (pfd < 0 && errno != ENOSYS)
        return -1;
    if (pfd >= 0) {
        bool regular = fstat(pfd, st) == 0 && S_ISREG(st->st_mode);
        if (regular)
            fd = reopen(pfd, mode);
        bool not_again = regular && fd < 0 && errno == ENOENT; // not opened again from pfd
        close(pfd);
        if (!not_again)
            return fd;
    }
    fd = retried([&] { return openat(d, name, mode | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0)
        return -1;
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static bool posix_open_at(folderhandle d, const char *name, bool write, OpenedFile *f, std::string *owner)
{
    struct stat st;
    int fd = open_plain_at(int(d), name, write ? O_RDWR : O_RDONLY, &st);
    if (fd < 0)
        return false;
    f->handle = fd;
    f->id.volume = static_cast<std::uint64_t>(st.st_dev);
    f->id.index = static_cast<std::uint64_t>(st.st_ino);
    f->size = st.st_size;
    f->mode = std::uint32_t(st.st_mode & 07777);
    if (owner)
        *owner = std::to_string(st.st_uid);
    return true;
}

static bool posix_stat_at(folderhandle d, const char *name, EntryInfo *e)
{
    struct stat st;
    if (fstatat(int(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    e->regular = S_ISREG(st.st_mode);
    e->id = {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
    e->size = st.st_size;
    e->stamp = mtime_ns(st);
    e->owner = std::to_string(st.st_uid);
    return true;
}

static bool posix_trusts(const std::string &owner, const std::string &of)
{
    static const std::string me = std::to_string(geteuid()); // the process's own, told once
    return owner == "0" || owner == me || (!of.empty() && owner == of);
}

static bool posix_owner_of(filehandle h, std::string *owner)
{
    struct stat st;
    if (fstat(int(h), &st) != 0)
        return false;
    *owner = std::to_string(st.st_uid);
    return true;
}

static bool posix_rename_at(folderhandle d, const char *from, const char *to)
{
    return renameat(int(d), from, int(d), to) == 0;
}

// Safe inside a signal handler: unlinkat is async-signal-safe.
static bool posix_remove_at(folderhandle d, const char *name) { return unlinkat(int(d), name, 0) == 0; }

static bool posix_flush_folder(folderhandle d)
{
    int r = flush_whole(int(d));
    // Some file systems cannot flush a folder at all; their names are then
    // as durable as the system makes them.
    return r == 0 || errno == EINVAL || errno == EROFS;
}

// Every entry of d, in the order the folder lists them; false if the
// folder could not be read to its end.
template <typename Each>
static bool each_entry(folderhandle d, Each each)
{
    int fd = openat(int(d), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
    if (!dir) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    for (;;) {
        errno = 0;
        const struct dirent *e = readdir(dir);
        if (!e)
            break;
        each(*e);
    }
    bool read_all = errno == 0;
    closedir(dir);
    return read_all;
}

static bool posix_list_journals(folderhandle d, std::vector<std::string> *names)
{
    return each_entry(d, [&](const struct dirent &e) {
        if (is_journal_name(e.d_name))
            names->emplace_back(e.d_name);
    });
}

static bool posix_scan_folder(folderhandle d, std::vector<FolderName> *names)
{
    return each_entry(d, [&](const struct dirent &e) {
        if (e.d_type == DT_REG || e.d_type == DT_UNKNOWN)
            names->push_back({std::uint64_t(e.d_ino), e.d_name});
    });
}

static bool posix_folder_writable(folderhandle d)
{
    struct statvfs vfs;
    if (fstatvfs(int(d), &vfs) == 0 && (vfs.f_flag & ST_RDONLY))
        return false;
    return faccessat(int(d), ".", W_OK | X_OK, AT_EACCESS) == 0;
}

static bool posix_set_readers(filehandle h, std::uint32_t bits)
{
    return retried([&] { return fchmod(int(h), mode_t(0600 | (bits & 0044))); }) == 0;
}

static bool posix_out_of_room() { return errno == ENOSPC || errno == EDQUOT; }

// What statvfs counts as free for this user: root may also take the blocks
// the file system keeps back for it. A file system that gives no figures
// (no blocks at all) cannot be judged.
static bool posix_free_room(folderhandle d, std::int64_t *bytes)
{
    struct statvfs vfs;
    if (fstatvfs(int(d), &vfs) != 0 || vfs.f_blocks == 0)
        return false;
    const bool root = geteuid() == 0;
    if (vfs.f_files > 0 && (root ? vfs.f_ffree : vfs.f_favail) == 0) {
        *bytes = 0; // no file left to make
        return true;
    }
    const std::uint64_t blocks = root ? vfs.f_bfree : vfs.f_bavail, unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    const std::uint64_t most = std::uint64_t(INT64_MAX);
    *bytes = unit != 0 && blocks > most / unit ? INT64_MAX : std::int64_t(blocks * unit);
    return true;
}

std::size_t open_files_allowed()
{
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0)
        return 256;
    if (r.rlim_cur < r.rlim_max && r.rlim_cur < 8192) {
        rlim_t want = r.rlim_max < 8192 ? r.rlim_max : 8192;
        rlim_t was = r.rlim_cur;
        r.rlim_cur = want;
        if (setrlimit(RLIMIT_NOFILE, &r) != 0)
            r.rlim_cur = was;
    }
    return r.rlim_cur == RLIM_INFINITY ? 8192 : std::size_t(r.rlim_cur);
}

void reserve_open_files(std::size_t n)
{
    n = std::min(n, open_files_allowed());
    if (n < 2)
        return;
    int any = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (any < 0)
        return;
    // The lowest free number from n - 1 up: the table holds n - 1 then.
    int top = fcntl(any, F_DUPFD_CLOEXEC, int(n - 1));
    if (top >= 0)
        close(top);
    close(any);
}

static constexpr FileOps posix_fileops()
{
    FileOps ops;
    ops.open_rw = posix_open_rw;
    ops.open_ro = posix_open_ro;
    ops.read_at = posix_read_at;
    ops.write_at = posix_write_at;
    ops.close = posix_close;
    ops.size = posix_size;
    ops.mtime = posix_mtime;
    ops.set_mtime = posix_set_mtime;
    ops.flush = posix_flush;
    ops.start_writeback = posix_start_writeback;
    ops.lock = posix_lock;
    ops.lock_query = posix_lock_query;
    ops.sync_fs = posix_sync_fs;
    ops.open_folder = posix_open_folder;
    ops.close_folder = posix_close_folder;
    ops.folder_id = posix_folder_id;
    ops.folder_stamp = posix_folder_stamp;
    ops.resolve_at = posix_resolve_at;
    ops.create_at = posix_create_at;
    ops.open_at = posix_open_at;
    ops.stat_at = posix_stat_at;
    ops.scan_folder = posix_scan_folder;
    ops.trusts = posix_trusts;
    ops.owner_of = posix_owner_of;
    ops.rename_at = posix_rename_at;
    ops.remove_at = posix_remove_at;
    ops.flush_folder = posix_flush_folder;
    ops.list_journals = posix_list_journals;
    ops.folder_writable = posix_folder_writable;
    ops.set_readers = posix_set_readers;
    ops.path_folder_id = posix_path_folder_id;
    ops.out_of_room = posix_out_of_room;
    ops.free_room = posix_free_room;
    return ops;
}

constexpr FileOps platform_fileops = posix_fileops();
static_assert(fileops_missing(platform_fileops) == nullptr, "the POSIX table lacks a member of FileOps");
