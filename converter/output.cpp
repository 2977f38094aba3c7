#include "output.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "output_platform.h"

// Standard output is the process's, not a run's: its state is kept here,
// for every run of the process, and the signal path writes it too
// (output_write_now, output_end_now), so it is static.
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
// Where in kept a progress figure begins that ends it (a terminal's), or
// no_figure.
static const std::size_t no_figure = std::size_t(-1);
static std::size_t last_figure = no_figure;
static std::recursive_mutex output_lock; // workers say things too
// Where the output of the run under way goes instead of standard output
// (output_to), or null: every thread's texts reach it, and say() is given
// no run to ask.
static std::string *sink;

// The status line below the texts (output_status): what it says, and
// whether it is on the screen now (read by a signal's way out too).
static std::string status_text;
static const std::size_t status_most = 200;
static std::atomic<bool> status_drawn{false};
static bool status_possible;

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

// Writes as much of p[0, n) as standard output takes: without wait what
// goes at once, else all of it. Returns how many bytes went.
static std::size_t write_some(const char *p, std::size_t n, bool wait)
{
    std::size_t done = 0;
    while (done < n && !failed) {
        long r = out_write(p + done, n - done, wait);
        if (r < 0)
            failed = true;
        if (r <= 0)
            break;
        took(p + done, std::size_t(r));
        done += std::size_t(r);
    }
    return done;
}

// The length of the progress figure ("\r", digits, "%") that p[0, n)
// begins with, or 0.
static std::size_t figure_at(const char *p, std::size_t n)
{
    if (n < 3 || p[0] != '\r')
        return 0;
    std::size_t i = 1;
    while (i < n && p[i] >= '0' && p[i] <= '9')
        i++;
    return i > 1 && i < n && p[i] == '%' ? i + 1 : 0;
}

// What a terminal could not take, kept: a progress figure that ends what
// is kept, none of it written yet, gives way to the figure that follows
// it (the latest figure of a file stands for the ones before it). Only
// figures follow figures within a file's texts; every other text is kept
// as it is.
static void keep_for_terminal(const char *p, std::size_t n)
{
    while (n > 0) {
        std::size_t len = figure_at(p, n);
        if (len > 0) {
            if (last_figure != no_figure && last_figure >= kept_from)
                kept.resize(last_figure);
            last_figure = kept.size();
        } else {
            const void *cr = std::memchr(p + 1, '\r', n - 1);
            len = cr ? std::size_t(static_cast<const char *>(cr) - p) : n;
            last_figure = no_figure;
        }
        kept.append(p, len);
        p += len, n -= len;
    }
}

static void kept_gone()
{
    kept.clear();
    kept_from = 0;
    last_figure = no_figure;
}

// Writes bytes out, after what was kept back. Without wait, where standard
// output takes no more now, nothing is lost but to a stop: what a terminal
// cannot take is kept, its progress figures coalesced, for as long as it
// takes (the run waits for it where no file is half converted, see
// output_behind); any other reader's (a pipe, a socket) is kept as it is,
// and only past keep_most bytes, a reader that has left so much unread,
// does the run wait for it. On the way out after a signal, or once a held
// signal came (a pipe's reader), the rest is dropped.
static void emit(const char *p, std::size_t n, bool wait)
{
    if (sink) {
        sink->append(p, n);
        return;
    }
    while (!failed) {
        if (kept_from < kept.size()) {
            kept_from += write_some(kept.data() + kept_from, kept.size() - kept_from, wait);
            if (kept_from == kept.size())
                kept_gone();
        }
        if (kept.empty()) {
            std::size_t w = write_some(p, n, wait);
            p += w, n -= w;
            if (n == 0)
                return;
        }
        if (failed || ending)
            return;
        if (terminal)
            return keep_for_terminal(p, n);
        if (stopping && stopping())
            return;
        if (kept.size() - kept_from + n <= keep_most) {
            kept.append(p, n);
            return;
        }
        out_wait_room();
    }
}

// ---- the status line (a terminal's alone)

// Draws the status line where the terminal has taken everything before
// it; never waits: what the terminal cannot take of it is kept.
static void draw_status()
{
    if (status_text.empty() || status_drawn.load() || failed || ending || kept_from < kept.size())
        return;
    std::size_t n = status_text.size(), columns = out_columns();
    if (columns > 1 && n > columns - 1)
        n = columns - 1; // never wrapped onto a row of its own
    char frame[status_most + 64];
    std::size_t len = out_status_frame(frame, sizeof frame, status_text.data(), n);
    if (len == 0)
        return;
    status_drawn = true;
    emit(frame, len, false);
}

static void erase_status(bool wait)
{
    if (!status_drawn.load())
        return;
    char frame[64];
    std::size_t len = out_status_frame(frame, sizeof frame, nullptr, 0);
    status_drawn = false;
    emit(frame, len, wait);
}

static void put_now(const char *p, std::size_t n)
{
    std::lock_guard<std::recursive_mutex> hold(output_lock);
    if (!decided) {
        at_once = out_is_terminal();
        decided = true;
    }
    if (failed && !sink)
        return;
    if ((at_once && !sink) || n > gather_size) {
        output_flush();
        // A text that starts a line starts it where the status line is:
        // erased first, drawn again below it.
        if (status_drawn.load() && std::memchr(p, '\n', n))
            erase_status(!no_wait);
        emit(p, n, !no_wait);
        draw_status();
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
    emit(gathered, used, !no_wait);
    used = 0;
}

void output_status(const char *text)
{
    std::lock_guard<std::recursive_mutex> hold(output_lock);
    if (!status_possible || sink)
        return;
    std::string now = text ? std::string(text).substr(0, status_most) : std::string();
    if (now == status_text)
        return draw_status();
    status_text = now;
    if (now.empty())
        return erase_status(false);
    if (kept_from < kept.size())
        return; // the one shown (if any) stays until the next text line erases it
    status_drawn = false; // drawn again in place, over the one shown
    draw_status();
}

bool output_status_possible() { return status_possible; }

bool output_behind()
{
    std::lock_guard<std::recursive_mutex> hold(output_lock);
    return terminal && !sink && kept.size() - kept_from > keep_most;
}

void output_catch_up()
{
    std::lock_guard<std::recursive_mutex> hold(output_lock);
    emit(nullptr, 0, !no_wait);
    draw_status();
}

// ---- lanes

struct Lanes {
    // Guards the three fields below and stays held during put_now, so texts cannot change places
    // as the head moves. It is taken before output_lock, never after it.
    std::mutex lock;
    std::vector<std::string> held; // texts of lanes not yet at the head
    std::vector<char> ended;
    std::size_t head = 0;          // the first lane not ended: its texts go out at once
};

// A thread's own: where what it says goes (see lanes_enter).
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
    // If lanes 1 and 2 ended first, the end of lane 0 writes the texts of 1, then of 2, then what
    // 3 has said so far. If 3 is still open the head stays there, and its later texts go out at
    // once.
    while (l->head < l->ended.size() && l->ended[l->head]) {
        l->head++;
        if (l->head < l->held.size()) {
            put_now(l->held[l->head].data(), l->held[l->head].size());
            // The swap frees the memory; clear() could keep it for the life of the set.
            std::string().swap(l->held[l->head]);
        }
    }
}

void lanes_close(Lanes *l)
{
    for (std::size_t k = 0; k < l->ended.size(); k++)
        if (!l->ended[k])
            lane_end(l, k);
    // Clears the calling thread's pointer alone: other threads must have left the set before it is
    // deleted.
    if (lane_set == l)
        lane_set = nullptr;
    delete l;
}

// What this thread says is also collected here (a file's texts, for the
// record), whichever lane it goes to: a thread's own, set for a turn.
static thread_local std::string *capture;

void output_capture(std::string *into) { capture = into; }

std::string *output_captured() { return capture; }

bool output_to_terminal() { return !sink && out_is_terminal(); }

void output_to(std::string *into)
{
    std::lock_guard<std::recursive_mutex> hold(output_lock);
    output_flush(); // what is gathered goes where it was said
    sink = into;
}

// From a signal's way out: the status line goes first, so that what
// follows (the account) reads as the texts do.
void output_write_now(const char *p, std::size_t n)
{
    if (status_drawn.exchange(false))
        out_status_erase_now();
    took(p, out_write_now(p, n));
}

void output_end_line_now()
{
    if (terminal && !sink && !failed && last_byte.load() != '\n')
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
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    int len = std::vsnprintf(text, sizeof text, format, args);
    // 1023 characters still fit with the final null; 1024 take the second pass with 1025 bytes. A
    // negative length, a format error, adds nothing.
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

// The line feed at the end on a terminal: the end may wait for it, as for
// the account before it (every file is whole by then).
static void end_line()
{
    std::lock_guard<std::recursive_mutex> hold(output_lock);
    if (failed || sink || last_byte.load() == '\n' || !out_is_terminal())
        return;
    emit("\n", 1, true);
}

int output_finish(int status)
{
    output_status(nullptr);
    output_flush();
    end_line();
    if (sink) // nothing of this run went to standard output
        return status;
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
    status_possible = terminal && out_status_possible();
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
