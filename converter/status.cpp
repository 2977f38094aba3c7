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
// The rate is that of the last few seconds (samples taken as the line is drawn).
const int rate_samples = 40;

std::atomic<bool> allowed{false};
Clock::time_point started;
std::atomic<bool> working{false};
std::atomic<long> files_total{0}, files_done{0};
std::atomic<std::int64_t> bytes_total{0}, bytes_done{0};
std::atomic<std::int64_t> written{0}, settled{0}; // sample bytes converted; of those, on stable storage or back
std::atomic<std::int64_t> progressed{0};          // bytes or files moved: bumped each time
std::atomic<std::int64_t> quiet{0};               // how long the ticker has seen no progress (ns)
std::atomic<std::int64_t> last_draw{0};

std::mutex lock; // the drawing, and what follows
struct Sample {
    std::int64_t at, bytes;
};
Sample samples[rate_samples];
int n_samples, next_sample;
bool ending;
std::condition_variable wake;
std::thread *ticker; // never destroyed while it runs: an exit elsewhere leaves it be

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count(); }

void progress() { progressed++; }

// bytes in units of 1000: one decimal below ten of a unit ("0.5 kB",
// "1.2 GB"), else whole ("310 MB").
void amount(char *buf, std::size_t cap, std::int64_t bytes)
{
    static const char *const units[] = MSG_UNITS;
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
std::int64_t rate(std::int64_t now, std::int64_t done)
{
    samples[next_sample] = {now, done};
    next_sample = (next_sample + 1) % rate_samples;
    if (n_samples < rate_samples)
        n_samples++;
    const Sample &oldest = samples[n_samples < rate_samples ? 0 : next_sample];
    std::int64_t span = now - oldest.at;
    if (span < 500 * ms || done <= oldest.bytes)
        return 0;
    return std::int64_t(double(done - oldest.bytes) * 1e9 / double(span));
}

// The line as it stands. Under lock.
void format_line(char *line, std::size_t cap, std::int64_t now)
{
    std::int64_t to_go = written.load() - settled.load(), system = 0;
    if (system_unwritten(&system) && system < to_go)
        to_go = system;
    char a[32], b[32], c[32], d[32];
    if (quiet.load() >= quiet_for && to_go >= 500000) {
        amount(a, sizeof a, to_go);
        std::snprintf(line, cap, MSG_STATUS_DISK, a);
        return;
    }
    long total = files_total.load(), done = files_done.load();
    std::int64_t bytes = bytes_total.load(), got = bytes_done.load();
    if (done > total)
        done = total;
    if (got > bytes)
        got = bytes;
    amount(a, sizeof a, got);
    amount(b, sizeof b, bytes);
    std::int64_t r = rate(now, got);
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
void tick()
{
    if (!allowed.load() || !working.load())
        return;
    std::int64_t now = now_ns();
    if (now < first_after || now - last_draw.load() < redraw_every)
        return;
    std::unique_lock<std::mutex> hold(lock, std::try_to_lock);
    if (!hold.owns_lock() || !working.load() || now - last_draw.load() < redraw_every)
        return;
    last_draw = now;
    if (bytes_total.load() < long_bytes && files_total.load() < long_files)
        return;
    char line[256];
    format_line(line, sizeof line, now);
    output_status(line);
}

// Draws the line while nothing else does (the run waits for the disk),
// and tells how long nothing has moved: each wake without progress adds
// the time since the last, at most two wakes' worth (a process stopped
// meanwhile has not waited for its disk).
void tick_on()
{
    block_held_signals();
    std::unique_lock<std::mutex> hold(lock);
    std::int64_t woke = now_ns(), seen = progressed.load();
    while (!ending) {
        wake.wait_for(hold, std::chrono::nanoseconds(redraw_every));
        if (ending)
            break;
        std::int64_t now = now_ns(), moved = progressed.load();
        std::int64_t gap = now - woke < 2 * redraw_every ? now - woke : 2 * redraw_every;
        quiet = moved != seen ? 0 : quiet.load() + gap;
        woke = now, seen = moved;
        hold.unlock();
        tick();
        hold.lock();
    }
}

} // namespace

void status_start(bool allow)
{
    started = Clock::now();
    allowed = allow && output_status_possible();
    if (allowed.load())
        ticker = new std::thread(tick_on);
}

void status_matched(const std::vector<Match> &ms)
{
    std::int64_t bytes = 0;
    for (const Match &m : ms)
        bytes += m.kind == MatchKind::file && m.size > 0 ? m.size : 0;
    files_total += long(ms.size());
    bytes_total += bytes;
}

void status_working(bool on)
{
    if (!allowed.load())
        return;
    std::lock_guard<std::mutex> hold(lock);
    if (on == working.load())
        return;
    working = on;
    if (on) {
        progress();
        quiet = 0;
        if (n_samples == 0) { // the rate from the start of the work
            samples[0] = {now_ns(), bytes_done.load()};
            n_samples = next_sample = 1;
        }
        last_draw = 0; // drawn again at the next tick that is due
    } else {
        output_status(nullptr);
    }
}

void status_written(std::int64_t bytes)
{
    written += bytes;
    bytes_done += bytes;
    progress();
    tick();
}

void status_file_converted()
{
    files_done++;
    progress();
}

void status_reached(std::int64_t size, std::int64_t area, bool counted)
{
    if (!counted)
        files_done++;
    bytes_done += size > area ? size - area : 0;
    settled += area;
    progress();
    tick();
}

void status_end()
{
    if (!allowed.load())
        return;
    {
        std::lock_guard<std::mutex> hold(lock);
        ending = true;
        working = false;
        wake.notify_all();
    }
    if (ticker) {
        ticker->join();
        delete ticker;
        ticker = nullptr;
    }
    output_status(nullptr);
}
