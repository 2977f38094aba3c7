// Standard output on POSIX systems. A write that must not wait never sets
// O_NONBLOCK on standard output itself: that open file is shared with the
// shell and every other process started from it. Instead:
// - a pipe, FIFO or terminal is opened again, through /proc/self/fd/1 (a
//   terminal also by its name), with O_NONBLOCK: a description of our own
//   of the same pipe or terminal. A pipe then takes a write of up to 4096
//   bytes whole or not at all; a terminal stopped with Ctrl-S takes none.
// - a socket gets send(MSG_DONTWAIT), which asks for it per call;
// - regular files and other devices (/dev/null, /dev/full) never wait;
// - where no such description can be had (no /proc, a terminal we may not
//   open), poll says whether a pipe has room; poll cannot tell that of a
//   stopped terminal, which may then still make a write wait.
#include "messages.h"
#include "output_platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
enum class Way { direct, own_description, socket, poll_first };
} // namespace

// How standard output is written now without waiting: the process's, and
// the signal path writes through it (out_write_now).
static Way way = Way::direct;
static int own_fd = -1; // standard output opened again with O_NONBLOCK

static const char failure_text[] = MSG_OUTPUT_FAILED;

bool out_is_terminal()
{
    return isatty(STDOUT_FILENO);
}

static bool same_file(int fd, const struct stat &st)
{
    struct stat o;
    if (fstat(fd, &o) != 0)
        return false;
    if (S_ISCHR(st.st_mode))
        return S_ISCHR(o.st_mode) && o.st_rdev == st.st_rdev;
    return o.st_dev == st.st_dev && o.st_ino == st.st_ino;
}

static int open_again(const struct stat &st)
{
    const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open("/proc/self/fd/1", flags);
    if (fd < 0 && S_ISCHR(st.st_mode)) {
        const char *name = ttyname(STDOUT_FILENO);
        if (name)
            fd = open(name, flags);
    }
    if (fd >= 0 && !same_file(fd, st)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

static Way way_for(const struct stat &st)
{
    if (S_ISSOCK(st.st_mode))
        return Way::socket;
    if (!S_ISFIFO(st.st_mode) && !(S_ISCHR(st.st_mode) && isatty(STDOUT_FILENO)))
        return Way::direct;
    if (own_fd >= 0) {
        close(own_fd);
        own_fd = -1;
    }
    own_fd = open_again(st);
    // A pipe whose reader is gone cannot be opened again; a write to it
    // fails at once, so poll does no harm there.
    return own_fd >= 0 ? Way::own_description : Way::poll_first;
}

static bool same_stat(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev &&
           a.st_mode == b.st_mode;
}

// Standard output may have been redirected since the last time (a test
// does so): one fstat per file tells, and the way found is kept while it
// shows the same file.
void out_begin_no_wait()
{
    static struct stat last; // the file standard output was when the way was found (the process's)
    static bool known;
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0) {
        way = Way::direct;
        known = false;
        return;
    }
    if (known && same_stat(st, last) && way != Way::poll_first)
        return;
    way = way_for(st);
    last = st;
    known = true;
}

static bool room_now()
{
    struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
    int r;
    do
        r = poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP));
}

static ssize_t write_once(const char *p, std::size_t n, bool wait)
{
    if (wait)
        return write(STDOUT_FILENO, p, n);
    switch (way) {
    case Way::own_description:
        return write(own_fd, p, n);
    case Way::socket:
        return send(STDOUT_FILENO, p, n, MSG_DONTWAIT);
    case Way::poll_first:
        if (!room_now()) {
            errno = EAGAIN;
            return -1;
        }
        return write(STDOUT_FILENO, p, n < PIPE_BUF ? n : PIPE_BUF);
    case Way::direct:
        break;
    }
    return write(STDOUT_FILENO, p, n);
}

bool out_wait_room()
{
    struct pollfd p = {way == Way::own_description ? own_fd : STDOUT_FILENO, POLLOUT, 0};
    int r = poll(&p, 1, 20);
    return r >= 0 || errno == EINTR;
}

// Waits for room where standard output was made non-blocking by whoever
// started us.
static bool wait_for_room()
{
    struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
    int r;
    do
        r = poll(&p, 1, -1);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

long out_write(const char *p, std::size_t n, bool wait)
{
    for (;;) {
        ssize_t r = write_once(p, n, wait);
        if (r > 0)
            return long(r);
        if (r == 0)
            return wait ? -1 : 0;
        if (errno == EINTR)
            continue;
        if (errno == EPIPE) // the SIGPIPE went to this thread, maybe a worker that ends
            kill(getpid(), SIGPIPE); // soon: the process gets it, as one thread would
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (!wait)
            return 0;
        if (!wait_for_room())
            return -1;
    }
}

// Writes n bytes to fd as far as it takes them, retried on EINTR; with
// only_if_room, stops where standard output would make it wait. Returns how
// many it wrote. Safe in a handler: write and poll are async-signal-safe.
static std::size_t write_out(int fd, const char *p, std::size_t n, bool only_if_room)
{
    std::size_t done = 0;
    while (done < n) {
        if (only_if_room && !room_now())
            break;
        ssize_t r = write(fd, p + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += std::size_t(r);
    }
    return done;
}

void out_report_failure()
{
    write_out(STDERR_FILENO, failure_text, sizeof failure_text - 1, false);
    if (isatty(STDERR_FILENO))
        write_out(STDERR_FILENO, "\n", 1, false);
}

// Safe in a handler: write and poll are async-signal-safe. The own
// description of a terminal is opened at the start (out_start), so that a
// signal that comes before any held stretch finds it.
std::size_t out_write_now(const char *p, std::size_t n)
{
    int fd = way == Way::own_description && own_fd >= 0 ? own_fd : STDOUT_FILENO;
    return write_out(fd, p, n, fd == STDOUT_FILENO);
}

// The status line, in the escape sequences every VT100-like terminal
// knows (xterm, tmux, screen, the Linux console): a row below the cursor's
// made free (index and reverse index: at the bottom the screen moves up one
// row, and the cursor's line with it), the cursor saved, the next row's
// start, the line, the rest of the row cleared, the cursor restored. The
// erase clears that row the same way. A terminal named "dumb" (or none)
// draws no status line.
static const char status_before[] = "\x1b" "D" "\x1b" "M" "\x1b" "7" "\x1b" "D\r";
static const char status_after[] = "\x1b[K\x1b" "8";
static const char status_erase[] = "\x1b" "7" "\x1b" "D\r\x1b[K\x1b" "8";

bool out_status_possible()
{
    const char *term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) && term && *term && std::strcmp(term, "dumb") != 0;
}

std::size_t out_status_frame(char *buf, std::size_t cap, const char *text, std::size_t n)
{
    std::size_t len = 0;
    if (!text) {
        if (cap >= sizeof status_erase - 1)
            std::memcpy(buf, status_erase, len = sizeof status_erase - 1);
        return len;
    }
    if (cap < sizeof status_before - 1 + n + sizeof status_after - 1)
        return 0;
    std::memcpy(buf, status_before, sizeof status_before - 1);
    len = sizeof status_before - 1;
    std::memcpy(buf + len, text, n);
    len += n;
    std::memcpy(buf + len, status_after, sizeof status_after - 1);
    return len + sizeof status_after - 1;
}

std::size_t out_columns()
{
    struct winsize w;
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 ? w.ws_col : 0;
}

void out_status_erase_now() { out_write_now(status_erase, sizeof status_erase - 1); }

void out_start()
{
    if (isatty(STDOUT_FILENO))
        out_begin_no_wait();
}

bool out_finish()
{
    return true;
}

void out_end_now() {}
