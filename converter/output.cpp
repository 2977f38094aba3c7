#include "output.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "output_platform.h"

static const std::size_t gather_size = 4096; // PIPE_BUF on Linux: one atomic pipe write
static char gathered[gather_size];
static std::size_t used;
static bool decided, at_once; // at_once: a terminal, each message written as it comes
static bool no_wait;
static bool failed;

// Writes bytes out; in no-wait mode drops what cannot go at once.
static void emit(const char *p, std::size_t n)
{
    while (n > 0 && !failed) {
        long r = out_write(p, n, !no_wait);
        if (r < 0)
            failed = true;
        if (r <= 0)
            return;
        p += r;
        n -= std::size_t(r);
    }
}

static void put(const char *p, std::size_t n)
{
    if (!decided) {
        at_once = out_is_terminal();
        decided = true;
    }
    if (failed)
        return;
    if (at_once || n > gather_size) {
        output_flush();
        emit(p, n);
        return;
    }
    if (used + n > gather_size)
        output_flush(); // pieces end where messages end
    std::memcpy(gathered + used, p, n);
    used += n;
}

void output_flush()
{
    emit(gathered, used);
    used = 0;
}

// Appends the formatted message to out.
static void format_into(std::string &out, const char *format, std::va_list args)
{
    char text[1024];
    std::va_list again;
    va_copy(again, args);
    int len = std::vsnprintf(text, sizeof text, format, args);
    if (len >= 0 && std::size_t(len) < sizeof text) {
        out.append(text, std::size_t(len));
    } else if (len >= 0) {
        std::vector<char> big(std::size_t(len) + 1);
        std::vsnprintf(big.data(), big.size(), format, again);
        out.append(big.data(), std::size_t(len));
    }
    va_end(again);
}

void say(const char *format, ...)
{
    std::string text;
    std::va_list args;
    va_start(args, format);
    format_into(text, format, args);
    va_end(args);
    put(text.data(), text.size());
}

void note(std::string &out, const char *format, ...)
{
    std::va_list args;
    va_start(args, format);
    format_into(out, format, args);
    va_end(args);
}

void say_bytes(const char *text, std::size_t n)
{
    put(text, n);
}

void output_no_wait(bool on)
{
    if (on && !no_wait)
        out_begin_no_wait();
    no_wait = on;
}

bool output_failed()
{
    return failed;
}

int output_finish(int status)
{
    output_flush();
    if (!out_finish())
        failed = true;
    if (!failed)
        return status;
    out_report_failure();
    return status == 1 ? 1 : 2;
}

void output_start()
{
    out_start();
}

void output_closed_at_start()
{
    failed = true;
}

void output_end_now()
{
    output_no_wait(true);
    output_flush();
    out_end_now();
}
