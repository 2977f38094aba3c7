// Standard output on Windows. Output to a console goes through a pipe of
// our own to a thread that writes it there as UTF-16 (see relay_to_console);
// in no-wait mode that pipe is switched to PIPE_NOWAIT, which is ours to
// switch, so a console that takes nothing (a selection under way, a paused
// window) costs dropped figures, not a wait. Files never wait. A pipe or
// device that another process gave us is written as it is: its wait mode
// belongs to every process that shares it.
#include "output_platform.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

static HANDLE console_out;  // the console, for the relay
static HANDLE relay_output; // our pipe's write end, while the relay runs
static HANDLE relay_input;  // its read end
static HANDLE relay_thread;
static bool pipe_no_wait;   // relay_output is in PIPE_NOWAIT mode
static const std::size_t relay_block = 4096;
static const DWORD end_now_wait_ms = 200; // for a relay still writing, on the way out after Ctrl-C

static const char failure_text[] = "signflip: cannot write to standard output";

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

// Closes the pipe's write end, so that the relay writes what is left and
// ends; waits for it at most wait_ms.
static void finish_relay(DWORD wait_ms)
{
    if (!relay_thread)
        return;
    CloseHandle(relay_output);
    relay_output = nullptr;
    WaitForSingleObject(relay_thread, wait_ms);
}

static void finish_console_output()
{
    finish_relay(INFINITE);
}

// A console that is handed UTF-8 in pieces shows a character split between
// two writes as two wrong ones (wine's console does, and older Windows
// consoles do), so output to a console goes through a pipe whose reader
// joins the pieces and writes whole characters, as UTF-16, which needs no
// change of the console's code page. If any of this cannot be had, output
// goes to the console directly.
static void relay_to_console(HANDLE out)
{
    HANDLE self = GetCurrentProcess(), rd, wr;
    if (!DuplicateHandle(self, out, self, &console_out, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return;
    if (!CreatePipe(&rd, &wr, nullptr, 0)) {
        CloseHandle(console_out);
        return;
    }
    relay_input = rd;
    relay_output = wr;
    relay_thread = CreateThread(nullptr, 0, relay, nullptr, 0, nullptr);
    if (!relay_thread) {
        CloseHandle(wr);
        CloseHandle(rd);
        CloseHandle(console_out);
        relay_output = nullptr;
        return;
    }
    std::atexit(finish_console_output);
}

void out_start()
{
    DWORD mode;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (GetConsoleMode(out, &mode))
        relay_to_console(out);
}

bool out_is_terminal()
{
    DWORD mode;
    return relay_output || GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode);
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

void out_report_failure()
{
    DWORD put = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), failure_text, DWORD(sizeof failure_text - 1), &put, nullptr);
}

void out_end_now()
{
    set_pipe_no_wait(false);
    finish_relay(end_now_wait_ms);
}
