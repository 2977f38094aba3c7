#include "console.h"
#include "console_platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "output.h"

// The terminal and the signals are the process's: what follows is static,
// and the handlers (on_terminate, on_suspend, on_continue) reach it.
static struct termios saved_mode; // the terminal's own settings
static struct termios key_mode;   // single keys, no echo, signals on
static volatile sig_atomic_t mode_set; // 1 while key_mode is in force

static bool input_ended;  // end of input (or a read error) was seen: standard input is the process's

// See at_fatal_signal. Set outside any handler; a handler only reads them.
static volatile sig_atomic_t cleanups_run; // 1 once a signal's way out has begun
static volatile sig_atomic_t fatal_signal;  // the signal that ends the program

static void run_fatal_cleanup(int sig)
{
    if (cleanups_run)
        return;
    cleanups_run = 1;
    fatal_signal = sig;
    run_fatal_cleanups();
}

static const struct {
    int sig;
    const char *name;
} signal_names[] = {
    {SIGINT, "SIGINT"},       {SIGTERM, "SIGTERM"},     {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
    {SIGPIPE, "SIGPIPE"},     {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"},
    {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},     {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
#ifdef SIGIO
    {SIGIO, "SIGIO"},
#endif
#if defined(SIGPOLL) && (!defined(SIGIO) || SIGPOLL != SIGIO)
    {SIGPOLL, "SIGPOLL"},
#endif
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
};

// "SIGRTMIN+n", written by hand (no snprintf in a handler).
static char realtime_name[24];

const char *fatal_signal_name()
{
    for (const auto &n : signal_names)
        if (n.sig == fatal_signal)
            return n.name;
#ifdef SIGRTMIN
    int n = fatal_signal - SIGRTMIN;
    if (n >= 0 && n < 1000) {
        const char head[] = "SIGRTMIN+";
        std::size_t at = 0;
        for (; head[at]; at++)
            realtime_name[at] = head[at];
        if (n >= 100)
            realtime_name[at++] = char('0' + n / 100);
        if (n >= 10)
            realtime_name[at++] = char('0' + n / 10 % 10);
        realtime_name[at++] = char('0' + n % 10);
        realtime_name[at] = 0;
        return realtime_name;
    }
#endif
    return "SIGNAL";
}

long fatal_signal_status() { return 128 + long(fatal_signal); }

// Every signal that another process or the system can send to end the
// program, and that is not ignored since the start (e.g. under nohup):
// the faults the program raises itself are not among them.
static std::vector<int> held_signals;

static const int terminating_signals[] = {
    SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
    SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
#ifdef SIGIO
    SIGIO,
#endif
#if defined(SIGPOLL) && (!defined(SIGIO) || SIGPOLL != SIGIO)
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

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
    run_fatal_cleanup(sig);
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

// The standard descriptors that are closed become /dev/null. Returns true if
// standard output was among them.
static bool open_missing_descriptors()
{
    bool output_closed = false;
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        output_closed = output_closed || fd == STDOUT_FILENO;
        int nul = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (nul >= 0 && nul != fd) {
            dup2(nul, fd);
            close(nul);
        }
    }
    return output_closed;
}

// A signal ignored by whoever started us stays ignored.
static bool ignored(int sig)
{
    struct sigaction old;
    return sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

static void take_signal(int sig)
{
    if (ignored(sig))
        return;
    held_signals.push_back(sig);
    install(sig, on_terminate);
}

void console_start(int &, char **&)
{
    // Before anything can be opened: a recording or a journal never
    // becomes descriptor 0, 1 or 2.
    bool output_closed = open_missing_descriptors();
    output_start();
    if (output_closed)
        output_closed_at_start();
    for (int sig : terminating_signals)
        take_signal(sig);
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        take_signal(sig);
#endif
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

int input_read_byte()
{
    unsigned char c;
    while (!input_ended) {
        ssize_t r = read(STDIN_FILENO, &c, 1);
        if (r == 1)
            return c;
        if (r < 0 && errno == EINTR)
            continue;
        input_ended = true;
    }
    return -1;
}

bool input_console_key(int *) { return false; }

bool input_console_waiting(bool *) { return false; }

void input_forget() { input_ended = false; }

bool input_byte_ready()
{
    if (input_ended)
        return false;
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

bool console_is_terminal()
{
    return isatty(STDIN_FILENO);
}

static sigset_t held_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : held_signals)
        sigaddset(&set, sig);
    return set;
}

void block_held_signals()
{
    sigset_t set = held_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Holds not yet released: only the outermost pair holds and releases.
static int hold_depth;

void hold_signals()
{
    if (hold_depth++ > 0)
        return;
    sigset_t set = held_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    output_no_wait(true, stop_requested); // a reader of a pipe loses no text but to a stop
}

// The first held signal that is waiting, or 0.
static int waiting_signal()
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return 0;
    for (int sig : held_signals)
        if (sigismember(&pending, sig))
            return sig;
    return 0;
}

bool stop_requested()
{
    return waiting_signal() != 0;
}

void release_signals()
{
    if (hold_depth == 0 || --hold_depth > 0)
        return;
    sigset_t set = held_set();
    int sig = waiting_signal();
    if (sig) {
        output_end_now(); // what was said goes out before what a cleanup writes
        run_fatal_cleanup(sig);
        restore_terminal();
        signal(sig, SIG_DFL); // delivered by the unblock below
    } else {
        output_no_wait(false);
    }
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
