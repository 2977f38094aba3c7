#include "console.h"
#include "console_platform.h"

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "output.h"
#include "widechar_win.h"

// The console and its events are the process's: what follows is static,
// and the control handler reaches it.

// The command line in UTF-8, for main.
static std::vector<std::string> args;
static std::vector<char *> arg_pointers;

static HANDLE input;          // standard input
static bool input_is_console; // keys come as console input events
static bool input_ended;      // end of input (or a read error) was seen

void input_forget() { input_ended = false; }

// Console keys: the codes of keys read but not yet handed out (a function
// key gives two, a character outside ASCII its UTF-8 bytes).
static std::string keys;
static std::size_t next_key;
static wchar_t high_surrogate; // first half of a character typed in two events


// Ctrl-C and Ctrl-Break between hold_signals and release_signals. The lock
// makes "is it held?" and "note it" one step against release_signals.
static SRWLOCK hold_lock = SRWLOCK_INIT;
static bool held;
static bool pending;
static DWORD pending_event; // the event that came while held

// See at_fatal_signal. Set outside any handler; the handler only reads them.
static volatile LONG fatal_event = -1; // the console event that ends the program

const char *fatal_signal_name()
{
    switch (fatal_event) {
    case CTRL_BREAK_EVENT:
        return "CTRL_BREAK_EVENT";
    case CTRL_CLOSE_EVENT:
        return "CTRL_CLOSE_EVENT";
    default:
        return "CTRL_C_EVENT";
    }
}

long fatal_signal_status() { return long(STATUS_CONTROL_C_EXIT); }

// As Windows ends a program stopped by Ctrl-C, running nothing of the
// program's own but the cleanups (another thread may be inside the C
// library). The hold lock is taken: this runs once.
[[noreturn]] static void end_by_interrupt(DWORD event)
{
    fatal_event = LONG(event);
    run_fatal_cleanups();
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

// Runs on a thread of its own that the system starts for each event.
static BOOL WINAPI on_control(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    AcquireSRWLockExclusive(&hold_lock);
    if (!held)
        end_by_interrupt(event); // the lock stays taken: no file is begun meanwhile
    if (!pending)
        pending_event = event;
    pending = true;
    ReleaseSRWLockExclusive(&hold_lock);
    // The system ends the program as soon as a close handler returns:
    // wait here for release_signals to end it instead.
    if (event == CTRL_CLOSE_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

// A recording can then never become standard input or output, and output to
// a missing handle goes nowhere instead of failing. Returns true if standard
// output was missing.
static bool open_missing_handles()
{
    bool output_missing = false;
    for (int fd = 0; fd <= 2; fd++) {
        intptr_t h = _get_osfhandle(fd);
        if (h != -1 && h != -2 && h != 0)
            continue;
        output_missing = output_missing || fd == 1;
        int nul = _open("NUL", (fd == 0 ? _O_RDONLY : _O_WRONLY) | _O_BINARY);
        if (nul >= 0 && nul != fd) {
            _dup2(nul, fd);
            _close(nul);
        }
        h = _get_osfhandle(fd);
        if (h != -1 && h != -2)
            SetStdHandle(fd == 0 ? STD_INPUT_HANDLE : fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE,
                         reinterpret_cast<HANDLE>(h));
    }
    return output_missing;
}

// The arguments as typed, in UTF-8, split by the usual rules for a Windows
// command line and not wildcard-expanded.
static void utf8_arguments(int &argc, char **&argv)
{
    int n = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide)
        return;
    for (int i = 0; i < n; i++)
        args.push_back(to_utf8(wide[i]));
    LocalFree(wide);
    for (std::string &a : args)
        arg_pointers.push_back(&a[0]);
    arg_pointers.push_back(nullptr);
    argc = n;
    argv = arg_pointers.data();
}

// True if an input event is there, without waiting. PeekConsoleInputW,
// not GetNumberOfConsoleInputEvents: wine's console on a terminal reads
// the terminal only when the input is looked at, waited for or read, and
// counts nothing that came since.
static bool event_waiting()
{
    INPUT_RECORD r;
    DWORD got = 0;
    return PeekConsoleInputW(input, &r, 1, &got) && got > 0;
}

void console_start(int &argc, char **&argv)
{
    bool output_missing = open_missing_handles();
    utf8_arguments(argc, argv);
    // The same bytes as elsewhere: no "\r\n" for "\n", no end at a Ctrl-Z.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);

    output_start();
    if (output_missing)
        output_closed_at_start();

    DWORD mode;
    input = GetStdHandle(STD_INPUT_HANDLE);
    input_is_console = GetConsoleMode(input, &mode) != 0;
    SetConsoleCtrlHandler(on_control, TRUE);
    // Wine's console takes over its terminal (no echo, single keys) at the
    // first look at the input; until then the terminal echoes what is typed
    // and keeps it back until Enter. Looked at once now, keys typed during
    // the first file of a -y run are neither shown nor lost.
    if (input_is_console)
        event_waiting();
}

static bool is_modifier(WORD vk)
{
    switch (vk) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL: case VK_NUMLOCK:
    case VK_SCROLL: case VK_LWIN: case VK_RWIN: case VK_APPS:
        return true;
    default:
        return false;
    }
}

static void queue_char(unsigned long c)
{
    char u[4];
    std::size_t n;
    if (c < 0x80) {
        u[0] = char(c);
        n = 1;
    } else if (c < 0x800) {
        u[0] = char(0xC0 | (c >> 6));
        u[1] = char(0x80 | (c & 0x3F));
        n = 2;
    } else if (c < 0x10000) {
        u[0] = char(0xE0 | (c >> 12));
        u[1] = char(0x80 | ((c >> 6) & 0x3F));
        u[2] = char(0x80 | (c & 0x3F));
        n = 3;
    } else {
        u[0] = char(0xF0 | (c >> 18));
        u[1] = char(0x80 | ((c >> 12) & 0x3F));
        u[2] = char(0x80 | ((c >> 6) & 0x3F));
        u[3] = char(0x80 | (c & 0x3F));
        n = 4;
    }
    keys.append(u, n);
}

// The codes of one console input event, as keys (the rest is dropped):
// a character as typed, a key without one (F1, the arrows ...) as 0 or
// 0xE0 and its scan code, as the keyboard BIOS gives them.
static void take_event(const INPUT_RECORD &r)
{
    if (r.EventType != KEY_EVENT)
        return;
    const KEY_EVENT_RECORD &k = r.Event.KeyEvent;
    wchar_t c = k.uChar.UnicodeChar;
    // A character typed as Alt plus keypad digits arrives as Alt is let go.
    bool alt_typed = !k.bKeyDown && k.wVirtualKeyCode == VK_MENU && c != 0;
    if (!k.bKeyDown && !alt_typed)
        return;
    if (c == 0 && is_modifier(k.wVirtualKeyCode))
        return;
    for (WORD i = 0; i < (k.wRepeatCount ? k.wRepeatCount : 1); i++) {
        if (c == 0) {
            keys += char((k.dwControlKeyState & ENHANCED_KEY) ? 0xE0 : 0);
            keys += char(k.wVirtualScanCode & 0xFF);
        } else if (c >= 0xD800 && c < 0xDC00) {
            high_surrogate = c;
        } else if (c >= 0xDC00 && c < 0xE000) {
            if (high_surrogate)
                queue_char(0x10000 + ((unsigned long)(high_surrogate - 0xD800) << 10) + (c - 0xDC00));
            high_surrogate = 0;
        } else {
            queue_char(c);
        }
    }
}

static int next_queued_key()
{
    if (next_key >= keys.size())
        return -1;
    int c = static_cast<unsigned char>(keys[next_key++]);
    if (next_key == keys.size()) {
        keys.clear();
        next_key = 0;
    }
    return c;
}

static int console_key()
{
    for (;;) {
        int c = next_queued_key();
        if (c >= 0)
            return c;
        INPUT_RECORD r;
        DWORD got = 0;
        if (!ReadConsoleInputW(input, &r, 1, &got) || got == 0) {
            input_ended = true;
            return -1;
        }
        take_event(r);
    }
}

// Events that are no key (mouse, focus, a key let go) are taken out on the
// way, so that they cannot hide a key behind them.
static bool console_key_waiting()
{
    while (next_key >= keys.size()) {
        DWORD got = 0;
        INPUT_RECORD r;
        if (!event_waiting() || !ReadConsoleInputW(input, &r, 1, &got) || got == 0)
            return false;
        take_event(r);
    }
    return true;
}

int input_read_byte()
{
    unsigned char c;
    DWORD got = 0;
    if (input_ended)
        return -1;
    if (ReadFile(input, &c, 1, &got, nullptr) && got == 1)
        return c;
    input_ended = true; // end of file, a closed pipe, or an error
    return -1;
}

bool input_console_key(int *c)
{
    if (!input_is_console)
        return false;
    *c = input_ended ? -1 : console_key();
    return true;
}

// Redirected input: a pipe is asked how much it holds; a file or device
// answers a read at once. A pipe that cannot be asked (a pipe from a POSIX
// parent under wine) is read too, which waits until a byte comes or the
// other end is closed.
bool input_byte_ready()
{
    if (input_ended)
        return false;
    if (GetFileType(input) != FILE_TYPE_PIPE)
        return true;
    DWORD avail = 0;
    return !PeekNamedPipe(input, nullptr, 0, nullptr, &avail, nullptr) || avail > 0;
}

bool input_console_waiting(bool *waiting)
{
    if (!input_is_console)
        return false;
    *waiting = !input_ended && console_key_waiting();
    return true;
}

bool console_is_terminal()
{
    return input_is_console;
}

// Holds not yet released: only the outermost pair holds and releases.
static int hold_depth;

void hold_signals()
{
    if (hold_depth++ > 0)
        return;
    AcquireSRWLockExclusive(&hold_lock);
    held = true;
    ReleaseSRWLockExclusive(&hold_lock);
    output_no_wait(true, stop_requested); // a reader of a pipe loses no text but to a stop
}

// Ctrl-C comes on a thread of its own there.
void block_held_signals() {}

bool stop_requested()
{
    AcquireSRWLockExclusive(&hold_lock);
    bool arrived = pending;
    ReleaseSRWLockExclusive(&hold_lock);
    return arrived;
}

void release_signals()
{
    if (hold_depth == 0 || --hold_depth > 0)
        return;
    AcquireSRWLockExclusive(&hold_lock);
    held = false;
    bool arrived = pending;
    pending = false;
    ReleaseSRWLockExclusive(&hold_lock);
    if (arrived) {
        output_end_now();
        AcquireSRWLockExclusive(&hold_lock); // kept: no second way out begins
        end_by_interrupt(pending_event);
    }
    output_no_wait(false);
}
