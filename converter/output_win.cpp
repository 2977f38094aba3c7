// Standard output on Windows. Output to a console or to a pipe goes
// through a pipe of our own to a thread that writes it on (see relay): a
// console gets it as UTF-16, a pipe as it is. In no-wait mode our pipe is
// switched to PIPE_NOWAIT, which is ours to switch, so a reader that takes
// nothing (a pipe nobody reads, a console with a selection under way) costs
// dropped figures, not a wait; the wait mode of the pipe that another
// process gave us belongs to every process that shares it, and is left
// alone. Files and devices are written directly: they never wait. The
// status line below the texts travels in our pipe as a frame of its own
// (see relay); the relay draws it with the console's own calls, so that it
// keeps its place among the texts.
#include "messages.h"
#include "output_platform.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

// Standard output and its relay thread are the process's, and the way out
// after Ctrl-C writes through them: static.
static HANDLE relay_target; // the console or the pipe that the relay writes to
static bool to_console;     // relay_target is a console
static HANDLE relay_output; // our pipe's write end, while the relay runs
static HANDLE relay_input;  // its read end
static HANDLE relay_thread;
static volatile LONG relay_failed; // a write to a pipe target failed
static bool pipe_no_wait;   // relay_output is in PIPE_NOWAIT mode
static const std::size_t relay_block = 4096;
static const DWORD relay_pipe_size = 65536; // what a slow reader may leave queued
static const DWORD end_now_wait_ms = 200;   // for a relay still writing, on the way out after Ctrl-C

static const char failure_text[] = MSG_OUTPUT_FAILED;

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
        if (!WriteConsoleW(relay_target, wide + done, DWORD(len - done), &put, nullptr) || put == 0)
            return;
        done += int(put);
    }
}

// After a failure the rest is read and dropped, so that the program never
// waits for a relay that has stopped.
static void write_pipe(const char *s, std::size_t n)
{
    while (n > 0 && !relay_failed) {
        DWORD put = 0;
        if (!WriteFile(relay_target, s, DWORD(n), &put, nullptr) || put == 0) {
            InterlockedExchange(&relay_failed, 1);
            return;
        }
        s += put;
        n -= put;
    }
}

// The status line: text (UTF-16, len characters, cut to the width) on the
// row below the cursor's, the rest of that row blank, the cursor left where
// it is; len 0 blanks that row. A row is made at the buffer's end where
// there is none below (the buffer moves up one row), and the window shows it.
static void status_row(HANDLE console, const wchar_t *text, int len)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(console, &info))
        return;
    COORD at = info.dwCursorPosition;
    SHORT width = info.dwSize.X;
    if (len > 0 && at.Y + 1 >= info.dwSize.Y && at.Y > 0) {
        SMALL_RECT moved = {0, 1, SHORT(width - 1), SHORT(info.dwSize.Y - 1)};
        CHAR_INFO blank;
        blank.Char.UnicodeChar = L' ';
        blank.Attributes = info.wAttributes;
        ScrollConsoleScreenBufferW(console, &moved, nullptr, COORD{0, 0}, &blank);
        at.Y--;
        SetConsoleCursorPosition(console, at);
    }
    if (at.Y + 1 >= info.dwSize.Y)
        return;
    if (len > 0 && at.Y + 1 > info.srWindow.Bottom) {
        SMALL_RECT down = {0, 1, 0, 1};
        SetConsoleWindowInfo(console, FALSE, &down);
    }
    if (len > width - 1)
        len = width - 1;
    DWORD put = 0;
    COORD row = {0, SHORT(at.Y + 1)};
    if (len > 0)
        WriteConsoleOutputCharacterW(console, text, DWORD(len), row, &put);
    COORD rest = {SHORT(len), row.Y};
    FillConsoleOutputCharacterW(console, L' ', DWORD(width - len), rest, &put);
}

static const char frame_start[] = "\x1b]"; // a status frame: these, its text, frame_end
static const char frame_end = '\x07';

// Writes s[0, n) to the console, carrying out its status frames; returns
// how many bytes it took: the rest is the start of a frame, or of a UTF-8
// sequence, cut off by a read. No text has an escape character (printable
// shows every control character as \xHH): a frame stands alone.
static std::size_t console_out(const char *s, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        const void *esc = std::memchr(s + done, frame_start[0], n - done);
        if (!esc) {
            std::size_t whole = whole_utf8(s + done, n - done);
            write_console(s + done, whole);
            return done + whole;
        }
        std::size_t at = std::size_t(static_cast<const char *>(esc) - s);
        write_console(s + done, at - done);
        done = at;
        const void *end = std::memchr(s + at, frame_end, n - at);
        if (!end)
            return done;
        std::size_t stop = std::size_t(static_cast<const char *>(end) - s);
        std::size_t from = at + sizeof frame_start - 1;
        wchar_t wide[relay_block];
        int len = stop > from ? MultiByteToWideChar(CP_UTF8, 0, s + from, int(stop - from), wide, relay_block) : 0;
        status_row(relay_target, wide, len);
        done = stop + 1;
    }
    return done;
}

// A console is handed whole UTF-8 sequences and whole frames only.
static DWORD WINAPI relay(void *)
{
    char buf[relay_block];
    std::size_t have = 0; // bytes kept: the start of a sequence or frame cut off by a read
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(relay_input, buf + have, DWORD(relay_block - have), &got, nullptr) || got == 0)
            break;
        have += got;
        std::size_t whole = have;
        if (to_console)
            whole = console_out(buf, have);
        else
            write_pipe(buf, have);
        if (whole == 0 && have == relay_block) // no frame is so long: written as text
            write_console(buf, whole = have);
        std::memmove(buf, buf + whole, have - whole);
        have -= whole;
    }
    if (to_console)
        write_console(buf, have);
    return 0;
}

// Closes the pipe's write end, so that the relay writes what is left and
// ends; waits for it at most wait_ms.
static void finish_relay(DWORD wait_ms)
{
    if (!relay_thread)
        return;
    CloseHandle(relay_output);
    relay_output = nullptr;
    if (WaitForSingleObject(relay_thread, wait_ms) == WAIT_OBJECT_0) {
        CloseHandle(relay_thread);
        relay_thread = nullptr;
    }
}

static void finish_output_at_exit()
{
    finish_relay(INFINITE);
}

// A console that is handed UTF-8 in pieces shows a character split between
// two writes as two wrong ones (wine's console does, and older Windows
// consoles do): its relay joins the pieces and writes whole characters, as
// UTF-16, which needs no change of the console's code page. If any of this
// cannot be had, output goes to the target directly.
static void relay_to(HANDLE out, bool console)
{
    HANDLE self = GetCurrentProcess(), rd, wr;
    if (!DuplicateHandle(self, out, self, &relay_target, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return;
    if (!CreatePipe(&rd, &wr, nullptr, relay_pipe_size)) {
        CloseHandle(relay_target);
        return;
    }
    to_console = console;
    relay_input = rd;
    relay_output = wr;
    relay_thread = CreateThread(nullptr, 0, relay, nullptr, 0, nullptr);
    if (!relay_thread) {
        CloseHandle(wr);
        CloseHandle(rd);
        CloseHandle(relay_target);
        relay_output = nullptr;
        return;
    }
    std::atexit(finish_output_at_exit);
}

void out_start()
{
    DWORD mode;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (GetConsoleMode(out, &mode))
        relay_to(out, true);
    else if (GetFileType(out) == FILE_TYPE_PIPE)
        relay_to(out, false);
}

bool out_is_terminal()
{
    DWORD mode;
    return (relay_output && to_console) || GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode);
}

static void set_pipe_no_wait(bool on)
{
    if (on == pipe_no_wait)
        return;
    DWORD mode = PIPE_READMODE_BYTE | (on ? PIPE_NOWAIT : PIPE_WAIT);
    if (SetNamedPipeHandleState(relay_output, &mode, nullptr, nullptr))
        pipe_no_wait = on;
}

void out_begin_no_wait() {}

bool out_status_possible() { return relay_output && to_console; }

std::size_t out_status_frame(char *buf, std::size_t cap, const char *text, std::size_t n)
{
    std::size_t len = sizeof frame_start - 1;
    if (!text)
        n = 0;
    if (cap < len + n + 1)
        return 0;
    std::memcpy(buf, frame_start, len);
    if (n > 0)
        std::memcpy(buf + len, text, n);
    buf[len + n] = frame_end;
    return len + n + 1;
}

std::size_t out_columns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    HANDLE console = relay_target ? relay_target : GetStdHandle(STD_OUTPUT_HANDLE);
    if (!GetConsoleScreenBufferInfo(console, &info))
        return 0;
    return std::size_t(info.srWindow.Right - info.srWindow.Left + 1);
}

// The relay has written what it could by now (out_end_now waited for it).
void out_status_erase_now()
{
    if (to_console && relay_target)
        status_row(relay_target, nullptr, 0);
}

// Our pipe to the relay cannot be waited on for room: a short sleep, then
// the write is tried again.
bool out_wait_room()
{
    Sleep(10);
    return true;
}

long out_write(const char *p, std::size_t n, bool wait)
{
    HANDLE h = relay_output;
    if (h)
        set_pipe_no_wait(!wait);
    else
        h = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD chunk = n > relay_block ? DWORD(relay_block) : DWORD(n);
    DWORD put = 0;
    if (!WriteFile(h, p, chunk, &put, nullptr))
        return -1;
    return put > 0 || !wait ? long(put) : -1;
}

// From the console's control handler: straight to standard output, past
// the relay (the process ends right after).
std::size_t out_write_now(const char *p, std::size_t n)
{
    DWORD put = 0;
    if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), p, DWORD(n), &put, nullptr))
        return 0;
    return put;
}

void out_report_failure()
{
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD put = 0, mode;
    WriteFile(err, failure_text, DWORD(sizeof failure_text - 1), &put, nullptr);
    if (GetConsoleMode(err, &mode))
        WriteFile(err, "\n", 1, &put, nullptr);
}

bool out_finish()
{
    finish_relay(INFINITE);
    return !relay_failed;
}

void out_end_now()
{
    finish_relay(end_now_wait_ms);
}
