#include "console.h"

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "widechar_win.h"

// The command line in UTF-8, for main.
static std::vector<std::string> args;
static std::vector<char *> arg_pointers;

static HANDLE input;          // standard input
static bool input_is_console; // keys come as console input events
static bool input_ended;      // end of input (or a read error) was seen

// Console keys: the codes of keys read but not yet handed out (a function
// key gives two, a character outside ASCII its UTF-8 bytes).
static std::string keys;
static std::size_t next_key;
static wchar_t high_surrogate; // first half of a character typed in two events

// Redirected input: a byte read to see whether one was waiting.
static int pushback = -1;

// Output to a console goes through a pipe to a thread of its own that
// writes it there as UTF-16; see relay_to_console.
static HANDLE console_out;   // the console
static HANDLE relay_input;   // the pipe's read end
static HANDLE relay_thread;
static const std::size_t relay_block = 4096;

// Ctrl-C and Ctrl-Break between hold_signals and release_signals. The lock
// makes "is it held?" and "note it" one step against release_signals.
static SRWLOCK hold_lock = SRWLOCK_INIT;
static bool held;
static bool pending;

// As Windows ends a program stopped by Ctrl-C, without running anything of
// the program's own (another thread may be inside the C library).
[[noreturn]] static void end_by_interrupt()
{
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
        end_by_interrupt(); // the lock stays taken: no file is begun meanwhile
    pending = true;
    ReleaseSRWLockExclusive(&hold_lock);
    // The system ends the program as soon as a close handler returns:
    // wait here for release_signals to end it instead.
    if (event == CTRL_CLOSE_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

// A recording can then never become standard input or output, and output to
// a missing handle goes nowhere instead of failing.
static void open_missing_handles()
{
    for (int fd = 0; fd <= 2; fd++) {
        intptr_t h = _get_osfhandle(fd);
        if (h != -1 && h != -2 && h != 0)
            continue;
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

// Bytes up to the end of the last whole UTF-8 sequence in s[0, n).
static std::size_t whole_utf8(const char *s, std::size_t n)
{
    for (std::size_t back = 1; back <= 3 && back <= n; back++) {
        unsigned char c = static_cast<unsigned char>(s[n - back]);
        if ((c & 0xC0) == 0x80)
            continue; // a continuation byte: look further back
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return len > back ? n - back : n;
    }
    return n;
}

static void write_console(const char *s, std::size_t n)
{
    wchar_t wide[relay_block];
    int len = n ? MultiByteToWideChar(CP_UTF8, 0, s, int(n), wide, relay_block) : 0;
    for (int done = 0; done < len;) {
        DWORD put = 0;
        if (!WriteConsoleW(console_out, wide + done, DWORD(len - done), &put, nullptr) || put == 0)
            return;
        done += int(put);
    }
}

static DWORD WINAPI relay(void *)
{
    char buf[relay_block];
    std::size_t have = 0; // bytes kept: the start of a sequence cut off by a read
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(relay_input, buf + have, DWORD(relay_block - have), &got, nullptr) || got == 0)
            break;
        have += got;
        std::size_t whole = whole_utf8(buf, have);
        write_console(buf, whole);
        std::memmove(buf, buf + whole, have - whole);
        have -= whole;
    }
    write_console(buf, have);
    return 0;
}

// Waits until everything written to standard output is on the console.
static void finish_console_output()
{
    if (!relay_thread)
        return;
    std::fflush(stdout);
    _close(1); // the pipe's only write end: the relay writes what is left and ends
    WaitForSingleObject(relay_thread, INFINITE);
    CloseHandle(relay_thread);
    relay_thread = nullptr;
}

// Unbuffered output reaches the file a few bytes at a time, and the C
// library's printf writes each character on its own. A console that is
// handed UTF-8 in such pieces shows a character split between two writes as
// two wrong ones (wine's console does, and older Windows consoles do), so
// standard output becomes a pipe whose reader joins the pieces and writes
// whole characters, as UTF-16, which needs no change of the console's code
// page. If any of this cannot be had, output goes to the console directly.
static void relay_to_console(HANDLE out)
{
    HANDLE self = GetCurrentProcess(), rd, wr;
    if (!DuplicateHandle(self, out, self, &console_out, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return;
    if (!CreatePipe(&rd, &wr, nullptr, 0)) {
        CloseHandle(console_out);
        return;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(wr), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(wr);
        CloseHandle(rd);
        CloseHandle(console_out);
        return;
    }
    relay_input = rd;
    relay_thread = CreateThread(nullptr, 0, relay, nullptr, 0, nullptr);
    if (!relay_thread) {
        _close(fd);
        CloseHandle(rd);
        CloseHandle(console_out);
        return;
    }
    std::fflush(stdout);
    _dup2(fd, 1);
    _close(fd);
    std::atexit(finish_console_output);
}

void console_start(int &argc, char **&argv)
{
    open_missing_handles();
    utf8_arguments(argc, argv);
    // The same bytes as elsewhere: no "\r\n" for "\n", no end at a Ctrl-Z.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);

    DWORD mode;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (GetConsoleMode(out, &mode)) {
        relay_to_console(out);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    } else {
        std::setvbuf(stdout, nullptr, _IOFBF, 4096);
    }

    input = GetStdHandle(STD_INPUT_HANDLE);
    input_is_console = GetConsoleMode(input, &mode) != 0;
    SetConsoleCtrlHandler(on_control, TRUE);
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
        DWORD n = 0, got = 0;
        INPUT_RECORD r;
        if (!GetNumberOfConsoleInputEvents(input, &n) || n == 0 ||
            !ReadConsoleInputW(input, &r, 1, &got) || got == 0)
            return false;
        take_event(r);
    }
    return true;
}

static int read_byte()
{
    unsigned char c;
    DWORD got = 0;
    if (ReadFile(input, &c, 1, &got, nullptr) && got == 1)
        return c;
    input_ended = true; // end of file, a closed pipe, or an error
    return -1;
}

int console_getkey()
{
    if (input_ended)
        return -1;
    if (input_is_console)
        return console_key();
    if (pushback >= 0) {
        int c = pushback;
        pushback = -1;
        return c;
    }
    return read_byte();
}

// Redirected input: a pipe is asked how much it holds; a file or device
// answers a read at once. A pipe that cannot be asked (a pipe from a POSIX
// parent under wine) is read too, which waits until a byte comes or the
// other end is closed.
bool console_keywaiting()
{
    if (input_is_console)
        return !input_ended && console_key_waiting();
    if (pushback >= 0)
        return true;
    if (input_ended)
        return false;
    if (GetFileType(input) == FILE_TYPE_PIPE) {
        DWORD avail = 0;
        if (PeekNamedPipe(input, nullptr, 0, nullptr, &avail, nullptr) && avail == 0)
            return false;
    }
    pushback = read_byte(); // -1 here means the input has ended
    return pushback >= 0;
}

void hold_signals()
{
    AcquireSRWLockExclusive(&hold_lock);
    held = true;
    ReleaseSRWLockExclusive(&hold_lock);
}

bool stop_requested()
{
    AcquireSRWLockExclusive(&hold_lock);
    bool arrived = pending;
    ReleaseSRWLockExclusive(&hold_lock);
    return arrived;
}

void release_signals()
{
    AcquireSRWLockExclusive(&hold_lock);
    held = false;
    bool arrived = pending;
    pending = false;
    ReleaseSRWLockExclusive(&hold_lock);
    if (arrived) {
        std::fflush(stdout);
        finish_console_output();
        end_by_interrupt();
    }
}
