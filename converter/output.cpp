#include "output.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "output_platform.h"

static const std::size_t gather_size = 4096; // PIPE_BUF on Linux: one atomic pipe write
static char gathered[gather_size];
static std::size_t used;
static bool decided, at_once; // at_once: a terminal, each message written as it comes
static bool no_wait;
static bool (*stopping)(); // in no-wait mode: whether a pipe's reader is waited for no longer
static bool ending;        // on the way out after a signal: nothing waits
static bool failed;
// What a pipe could not take at once in no-wait mode, from kept_from on:
// it goes out before anything else.
static std::string kept;
static std::size_t kept_from;
static const std::size_t keep_most = std::size_t(1) << 20;
static std::recursive_mutex output_lock; // workers say things too

// The last byte that reached standard output ('\n' before the first): the
// end of a run on a terminal adds a line feed after any other. Read by a
// signal's way out too, so lock-free; terminal is set once, at the start.
static std::atomic<int> last_byte{'\n'};
static_assert(std::atomic<int>::is_always_lock_free, "a byte a signal handler may read");
static volatile bool terminal;

static void took(const char *p, std::size_t n)
{
    if (n > 0)
        last_byte.store(static_cast<unsigned char>(p[n - 1]));
}

// Writes as much of p[0, n) as standard output takes: in no-wait mode what
// goes at once, else all of it. Returns how many bytes went.
static std::size_t write_some(const char *p, std::size_t n)
{
    std::size_t done = 0;
    while (done < n && !failed) {
        long r = out_write(p + done, n - done, !no_wait);
        if (r < 0)
            failed = true;
        if (r <= 0)
            break;
        took(p + done, std::size_t(r));
        done += std::size_t(r);
    }
    return done;
}

// Writes bytes out, after what was kept back. In no-wait mode, where
// standard output takes no more now: a terminal (stopped with Ctrl-S)
// keeps no file from its end, and what it cannot take is dropped. Any
// other reader (a pipe, a socket) loses nothing: what it cannot take is
// kept back, to go first once it can; only past keep_most bytes, a reader
// that has left so much unread, does the run wait for it. On the way out
// after a signal, or once a held signal came, the rest is dropped.
static void emit(const char *p, std::size_t n)
{
    while (!failed) {
        if (kept_from < kept.size()) {
            kept_from += write_some(kept.data() + kept_from, kept.size() - kept_from);
            if (kept_from == kept.size())
                kept.clear(), kept_from = 0;
        }
        if (kept.empty()) {
            std::size_t w = write_some(p, n);
            p += w, n -= w;
            if (n == 0)
                return;
        }
        if (failed || terminal || ending || (stopping && stopping()))
            return;
        if (kept.size() - kept_from + n <= keep_most) {
            kept.append(p, n);
            return;
        }
        out_wait_room();
    }
}

static void put_now(const char *p, std::size_t n)
{
    std::lock_guard<std::recursive_mutex> hold(output_lock);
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
    std::lock_guard<std::recursive_mutex> hold(output_lock);
    emit(gathered, used);
    used = 0;
}

// ---- lanes

struct Lanes {
    std::mutex lock;
    std::vector<std::string> held; // texts of lanes not yet at the head
    std::vector<char> ended;
    std::size_t head = 0;          // the first lane not ended: its texts go out at once
};

static thread_local Lanes *lane_set;
static thread_local std::size_t lane_index;

Lanes *lanes_open(std::size_t n)
{
    Lanes *l = new Lanes;
    l->held.resize(n);
    l->ended.assign(n, 0);
    return l;
}

void lanes_enter(Lanes *l, std::size_t k)
{
    lane_set = l;
    lane_index = k;
}

static void to_lane(Lanes *l, std::size_t k, const char *p, std::size_t n)
{
    std::lock_guard<std::mutex> hold(l->lock);
    if (k == l->head)
        put_now(p, n);
    else
        l->held[k].append(p, n);
}

void lane_end(Lanes *l, std::size_t k)
{
    std::lock_guard<std::mutex> hold(l->lock);
    l->ended[k] = 1;
    while (l->head < l->ended.size() && l->ended[l->head]) {
        l->head++;
        if (l->head < l->held.size()) {
            put_now(l->held[l->head].data(), l->held[l->head].size());
            std::string().swap(l->held[l->head]);
        }
    }
}

void lanes_close(Lanes *l)
{
    for (std::size_t k = 0; k < l->ended.size(); k++)
        if (!l->ended[k])
            lane_end(l, k);
    if (lane_set == l)
        lane_set = nullptr;
    delete l;
}

// What this thread says is also collected here (a file's texts, for the
// record), whichever lane it goes to.
static thread_local std::string *capture;

void output_capture(std::string *into) { capture = into; }

std::string *output_captured() { return capture; }

bool output_to_terminal() { return out_is_terminal(); }

void output_write_now(const char *p, std::size_t n) { took(p, out_write_now(p, n)); }

void output_end_line_now()
{
    if (terminal && !failed && last_byte.load() != '\n')
        output_write_now("\n", 1);
}

static void put(const char *p, std::size_t n)
{
    if (capture)
        capture->append(p, n);
    if (lane_set)
        to_lane(lane_set, lane_index, p, n);
    else
        put_now(p, n);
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

void output_no_wait(bool on, bool (*stop)())
{
    std::lock_guard<std::recursive_mutex> hold(output_lock);
    if (on && !no_wait)
        out_begin_no_wait();
    no_wait = on;
    stopping = on ? stop : nullptr;
    // What was kept back waits for the next write, or the run's end: signals
    // may still be held here, and a wait would keep one from ending the run.
}

bool output_failed()
{
    return failed;
}

// The line feed at the end on a terminal, without waiting: the account,
// which ends with one already, is never held up by it.
static void end_line()
{
    std::lock_guard<std::recursive_mutex> hold(output_lock);
    if (failed || last_byte.load() == '\n' || !out_is_terminal())
        return;
    bool was = no_wait;
    if (!was)
        out_begin_no_wait();
    no_wait = true;
    emit("\n", 1);
    no_wait = was;
}

int output_finish(int status)
{
    output_flush();
    end_line();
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
    terminal = out_is_terminal();
}

void output_closed_at_start()
{
    failed = true;
}

void output_end_now()
{
    ending = true;
    output_no_wait(true);
    output_flush();
    out_end_now();
}

void put_text(char *buf, std::size_t cap, std::size_t *n, const char *s)
{
    while (*s && *n < cap)
        buf[(*n)++] = *s++;
}

void put_number(char *buf, std::size_t cap, std::size_t *n, long v)
{
    char digits[24];
    std::size_t k = 0;
    unsigned long u = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do
        digits[k++] = char('0' + u % 10);
    while ((u /= 10) != 0);
    if (v < 0 && *n < cap)
        buf[(*n)++] = '-';
    while (k > 0 && *n < cap)
        buf[(*n)++] = digits[--k];
}
