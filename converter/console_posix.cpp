#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

static struct termios saved_mode; // the terminal's own settings
static struct termios key_mode;   // single keys, no echo, signals on
static volatile sig_atomic_t mode_set; // 1 while key_mode is in force

static int pushback = -1; // a character read to see whether one was waiting
static bool input_ended;  // end of input (or a read error) was seen

static const int held_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
static bool ignored_at_start[sizeof held_signals / sizeof held_signals[0]]; // e.g. under nohup

static bool in_foreground()
{
    return tcgetpgrp(STDIN_FILENO) == getpgrp();
}

// Safe inside a signal handler: tcsetattr is async-signal-safe.
static void restore_terminal()
{
    if (mode_set) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
        mode_set = 0;
    }
}

static void enter_key_mode()
{
    if (in_foreground() && tcsetattr(STDIN_FILENO, TCSANOW, &key_mode) == 0)
        mode_set = 1;
}

static void install(int sig, void (*handler)(int))
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// A terminating signal: terminal back, then the default action.
static void on_terminate(int sig)
{
    int saved_errno = errno;
    restore_terminal();
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved_errno;
}

// Ctrl-Z: the terminal's own settings while stopped. The default action
// stops us inside raise, and on_continue puts our mode back; where no job
// control stops us (an orphaned process group), raise returns at once.
static void on_suspend(int)
{
    int saved_errno = errno;
    restore_terminal();
    signal(SIGTSTP, SIG_DFL);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    raise(SIGTSTP);
    install(SIGTSTP, on_suspend);
    if (!mode_set)
        enter_key_mode();
    errno = saved_errno;
}

// Resumed in the foreground (after Ctrl-Z, or a stop for reading the
// terminal from the background): single-key mode again.
static void on_continue(int)
{
    int saved_errno = errno;
    if (!mode_set)
        enter_key_mode();
    errno = saved_errno;
}

static void open_missing_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int nul = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (nul >= 0 && nul != fd) {
            dup2(nul, fd);
            close(nul);
        }
    }
}

void console_start(int &, char **&)
{
    open_missing_descriptors();
    if (isatty(STDOUT_FILENO))
        setvbuf(stdout, nullptr, _IONBF, 0);
    for (std::size_t i = 0; i < std::size(held_signals); i++) {
        struct sigaction old;
        // A signal ignored by whoever started us stays ignored.
        ignored_at_start[i] = sigaction(held_signals[i], nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
        if (!ignored_at_start[i])
            install(held_signals[i], on_terminate);
    }
    if (!isatty(STDIN_FILENO) || !in_foreground() || tcgetattr(STDIN_FILENO, &saved_mode) != 0)
        return;
    key_mode = saved_mode;
    key_mode.c_lflag &= ~tcflag_t(ICANON | ECHO);
    key_mode.c_lflag |= ISIG;
    key_mode.c_cc[VMIN] = 1;
    key_mode.c_cc[VTIME] = 0;
    install(SIGTSTP, on_suspend);
    install(SIGCONT, on_continue);
    std::atexit(restore_terminal);
    enter_key_mode(); // TCSANOW: keys typed ahead stay queued
}

static int read_byte()
{
    unsigned char c;
    for (;;) {
        ssize_t r = read(STDIN_FILENO, &c, 1);
        if (r == 1)
            return c;
        if (r < 0 && errno == EINTR)
            continue;
        input_ended = true;
        return -1;
    }
}

int console_getkey()
{
    if (pushback >= 0) {
        int c = pushback;
        pushback = -1;
        return c;
    }
    return input_ended ? -1 : read_byte();
}

bool console_keywaiting()
{
    if (pushback >= 0)
        return true;
    if (input_ended)
        return false;
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    if (r <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
        return false;
    pushback = read_byte(); // -1 here means the input has ended
    return pushback >= 0;
}

static sigset_t held_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : held_signals)
        sigaddset(&set, sig);
    return set;
}

void hold_signals()
{
    sigset_t set = held_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

bool stop_requested()
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (std::size_t i = 0; i < std::size(held_signals); i++)
        if (!ignored_at_start[i] && sigismember(&pending, held_signals[i]))
            return true;
    return false;
}

void release_signals()
{
    sigset_t set = held_set(), pending;
    sigpending(&pending);
    for (std::size_t i = 0; i < std::size(held_signals); i++) {
        int sig = held_signals[i];
        if (ignored_at_start[i] || !sigismember(&pending, sig))
            continue;
        std::fflush(stdout);
        restore_terminal();
        signal(sig, SIG_DFL); // delivered by the unblock below
        break;
    }
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
