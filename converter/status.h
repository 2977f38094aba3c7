// The status line of a long run on a terminal, below the texts: how far
// the run has got (files reached of those matched, bytes of their total),
// its rate and the time left, or, while the run waits for the disk, how much
// is still on its way there. output_status draws it; this module says what,
// and when: only in a run that asks nothing (-y, an undo) and has more than
// a few seconds of work, at most four times a second, never while a
// question or an abort test waits for a key.
#ifndef STATUS_H
#define STATUS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "filename.h"

// The rate is that of the last few seconds: this many samples, taken as
// the line is drawn.
constexpr int status_rate_samples = 40;

// The status line of one run: how far it got, read by the thread that
// draws it while the run waits for the disk, and by the pool's workers.
struct StatusLine {
    std::atomic<bool> allowed{false};   // the run may show it (status_start)
    std::chrono::steady_clock::time_point started; // the run's start
    std::atomic<bool> working{false};   // converting in batches: shown
    std::atomic<long> files_total{0}, files_done{0};           // entries matched, reached
    std::atomic<std::int64_t> bytes_total{0}, bytes_done{0};   // their files' bytes, of them done
    std::atomic<std::int64_t> written{0}, settled{0}; // sample bytes converted; of those, on stable storage or back
    std::atomic<std::int64_t> progressed{0};          // bytes or files moved: bumped each time
    std::atomic<std::int64_t> quiet{0};               // how long the ticker has seen no progress (ns)
    std::atomic<std::int64_t> last_draw{0};           // when it was last drawn (ns since started)
    std::mutex lock;                       // the drawing, and the rest below
    std::int64_t sample_at[status_rate_samples] = {};    // the rate's samples: when (ns since started)
    std::int64_t sample_bytes[status_rate_samples] = {}; // ... and the bytes done then
    int n_samples = 0, next_sample = 0;    // samples taken; where the next goes
    bool ending = false;                   // the ticker is to stop
    std::condition_variable wake;          // ... wakes it
    std::thread *ticker = nullptr;         // draws the line while nothing else does
};

// Once the command line is read and the record open, before the first
// search. allowed: the run asks no question and converts (not --list).
void status_start(StatusLine &s, bool allowed);

// A search's matches (those of the run's shard) join the work.
void status_matched(StatusLine &s, const std::vector<Match> &ms);

// The file loop converts in batches now (true), or takes one entry with its
// question or abort test (false): the line is shown only in the first case,
// and erased as the second begins.
void status_working(StatusLine &s, bool on);

// The sample bytes of one chunk converted and written (from the pool).
void status_written(StatusLine &s, std::int64_t bytes);

// A file's samples all converted (its "100%" said): it counts as done.
void status_file_converted(StatusLine &s);

// One entry reached and reported (after its file is on stable storage):
// size, its file's size as the search found it; area, the sample bytes
// that status_written counted for it (its conversion began), now on stable
// storage or put back; counted, whether status_file_converted counted it.
void status_reached(StatusLine &s, std::int64_t size, std::int64_t area, bool counted);

// The end of the run: the line erased for good, before the account.
void status_end(StatusLine &s);

#endif
