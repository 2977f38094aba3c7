#include "status.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "console.h"
#include "messages.h"
#include "output.h"
#include "status_platform.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::int64_t ms = 1000000; // in nanoseconds

// A run shows the line once it has been at work this long, if its matches
// come to this many bytes or files: a run of less work ends within a few
// seconds on any disk, and says what it said before.
const std::int64_t first_after = 2000 * ms;
const std::int64_t long_bytes = std::int64_t(64) << 20;
const long long_files = 1000;
const std::int64_t redraw_every = 250 * ms;
// No progress for this long, with bytes still on their way to the disk:
// the run waits for the disk.
const std::int64_t quiet_for = 1000 * ms;
const int rate_samples = status_rate_samples;

std::int64_t now_ns(const StatusLine &s)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - s.started).count();
}

void progress(StatusLine &s) { s.progressed++; }

// bytes in units of 1000: one decimal below ten of a unit ("0.5 kB",
// "1.2 GB"), else whole ("310 MB").
void amount(char *buf, std::size_t cap, std::int64_t bytes)
{
    static const char *const units[] = MSG_UNITS; // a constant table
    const int n_units = int(sizeof units / sizeof units[0]);
    if (bytes < 0)
        bytes = 0;
    int u = 0;
    std::int64_t scale = 1000;
    while (u + 1 < n_units && bytes >= scale * 1000 - scale / 20) {
        scale *= 1000;
        u++;
    }
    std::int64_t tenths = (bytes / (scale / 1000) * 10 + 500) / 1000;
    if (tenths < 100)
        std::snprintf(buf, cap, MSG_AMOUNT, long(tenths / 10), long(tenths % 10), units[u]);
    else
        std::snprintf(buf, cap, MSG_AMOUNT_WHOLE, long((tenths + 5) / 10), units[u]);
}

void duration(char *buf, std::size_t cap, std::int64_t seconds)
{
    if (seconds < 3600)
        std::snprintf(buf, cap, MSG_TIME, long(seconds / 60), long(seconds % 60));
    else
        std::snprintf(buf, cap, MSG_TIME_HOURS, long(seconds / 3600), long(seconds / 60 % 60), long(seconds % 60));
}

// Bytes a second over the samples, 0 if not known yet. Under lock.
std::int64_t rate(StatusLine &s, std::int64_t now, std::int64_t done)
{
    s.sample_at[s.next_sample] = now, s.sample_bytes[s.next_sample] = done;
    s.next_sample = (s.next_sample + 1) % rate_samples;
    if (s.n_samples < rate_samples)
        s.n_samples++;
    int oldest = s.n_samples < rate_samples ? 0 : s.next_sample;
    std::int64_t span = now - s.sample_at[oldest];
    if (span < 500 * ms || done <= s.sample_bytes[oldest])
        return 0;
    return std::int64_t(double(done - s.sample_bytes[oldest]) * 1e9 / double(span));
}

// The line as it stands. Under lock.
void format_line(StatusLine &s, char *line, std::size_t cap, std::int64_t now)
{
    std::int64_t to_go = s.written.load() - s.settled.load(), system = 0;
    if (system_unwritten(&system) && system < to_go)
        to_go = system;
    char a[32], b[32], c[32], d[32];
    if (s.quiet.load() >= quiet_for && to_go >= 500000) {
        amount(a, sizeof a, to_go);
        std::snprintf(line, cap, MSG_STATUS_DISK, a);
        return;
    }
    long total = s.files_total.load(), done = s.files_done.load();
    std::int64_t bytes = s.bytes_total.load(), got = s.bytes_done.load();
    if (done > total)
        done = total;
    if (got > bytes)
        got = bytes;
    amount(a, sizeof a, got);
    amount(b, sizeof b, bytes);
    std::int64_t r = rate(s, now, got);
    if (r <= 0) {
        std::snprintf(line, cap, MSG_STATUS_NO_RATE, done, total, a, b);
        return;
    }
    amount(c, sizeof c, r);
    duration(d, sizeof d, (bytes - got + r - 1) / r);
    std::snprintf(line, cap, MSG_STATUS, done, total, a, b, c, d);
}

// Draws the line if it is due: the run long enough, at work, the last
// drawing a quarter of a second ago. From the pool as from the ticker: one
// draws, the others go on.
void tick(StatusLine &s)
{
    if (!s.allowed.load() || !s.working.load())
        return;
    std::int64_t now = now_ns(s);
    if (now < first_after || now - s.last_draw.load() < redraw_every)
        return;
    std::unique_lock<std::mutex> hold(s.lock, std::try_to_lock);
    if (!hold.owns_lock() || !s.working.load() || now - s.last_draw.load() < redraw_every)
        return;
    s.last_draw = now;
    if (s.bytes_total.load() < long_bytes && s.files_total.load() < long_files)
        return;
    char line[256];
    format_line(s, line, sizeof line, now);
    output_status(line);
}

// Draws the line while nothing else does (the run waits for the disk),
// and tells how long nothing has moved: each wake without progress adds
// the time since the last, at most two wakes' worth (a process stopped
// meanwhile has not waited for its disk).
void tick_on(StatusLine *line)
{
    StatusLine &s = *line;
    block_held_signals();
    std::unique_lock<std::mutex> hold(s.lock);
    std::int64_t woke = now_ns(s), seen = s.progressed.load();
    while (!s.ending) {
        s.wake.wait_for(hold, std::chrono::nanoseconds(redraw_every));
        if (s.ending)
            break;
        std::int64_t now = now_ns(s), moved = s.progressed.load();
        std::int64_t gap = now - woke < 2 * redraw_every ? now - woke : 2 * redraw_every;
        s.quiet = moved != seen ? 0 : s.quiet.load() + gap;
        woke = now, seen = moved;
        hold.unlock();
        tick(s);
        hold.lock();
    }
}

} // namespace

void status_start(StatusLine &s, bool allow)
{
    s.started = Clock::now();
    s.allowed = allow && output_status_possible();
    if (s.allowed.load())
        s.ticker = new std::thread(tick_on, &s);
}

void status_matched(StatusLine &s, const std::vector<Match> &ms)
{
    std::int64_t bytes = 0;
    for (const Match &m : ms)
        bytes += m.kind == MatchKind::file && m.size > 0 ? m.size : 0;
    s.files_total += long(ms.size());
    s.bytes_total += bytes;
}

void status_working(StatusLine &s, bool on)
{
    if (!s.allowed.load())
        return;
    std::lock_guard<std::mutex> hold(s.lock);
    if (on == s.working.load())
        return;
    s.working = on;
    if (on) {
        progress(s);
        s.quiet = 0;
        if (s.n_samples == 0) { // the rate from the start of the work
            s.sample_at[0] = now_ns(s), s.sample_bytes[0] = s.bytes_done.load();
            s.n_samples = s.next_sample = 1;
        }
        s.last_draw = 0; // drawn again at the next tick that is due
    } else {
        output_status(nullptr);
    }
}

void status_written(StatusLine &s, std::int64_t bytes)
{
    s.written += bytes;
    s.bytes_done += bytes;
    progress(s);
    tick(s);
}

void status_file_converted(StatusLine &s)
{
    s.files_done++;
    progress(s);
}

void status_reached(StatusLine &s, std::int64_t size, std::int64_t area, bool counted)
{
    if (!counted)
        s.files_done++;
    s.bytes_done += size > area ? size - area : 0;
    s.settled += area;
    progress(s);
    tick(s);
}

void status_end(StatusLine &s)
{
    if (!s.allowed.load())
        return;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.ending = true;
        s.working = false;
        s.wake.notify_all();
    }
    if (s.ticker) {
        s.ticker->join();
        delete s.ticker;
        s.ticker = nullptr;
    }
    output_status(nullptr);
}
