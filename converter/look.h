// The first look at a file, taken on the worker pool ahead of its turn:
// opened, locked and its header read, or for a survey opened read only,
// its lock asked after and its header read. The turns then judge the
// looks in their order.
#ifndef LOOK_H
#define LOOK_H

#include <cstddef>
#include <set>
#include <vector>

#include "adfils.h"
#include "census.h"
#include "fileio.h"
#include "filename.h"
#include "header.h"
#include "tally.h"

enum class LookFor {
    convert, // opened for writing and locked
    survey,  // opened read only; the lock only asked after
};

struct Look {
    bool opened = false;                 // f is open and not yet handed on
    OpenedFile f = {};
    LockResult lock = LockResult::held;  // convert: whether the lock is ours
    LockState state = LockState::free;   // survey: whether another run holds it
    bool writable = false;               // survey: a converting run could open it
    Header header;                       // as read (under the lock), where it was
    // A survey with --check: the samples of a file of one chunk at most,
    // read and tallied with its look, as its header gives them (tallied: whole).
    bool tallied = false;
    SampleTally tally;
};

// Whether the search found a file that a look would open.
bool lookable(const Match &m);

// The files whose conversion the run has begun: a look does not read
// their header again (the turns' set, read from the pool while the turns
// wait).
using ConvertedInRun = std::set<FileId>;

// One look at the file of m, on this thread (converted: for LookFor::convert).
void take_look(const Match &m, LookFor why, Look *l, const ConvertedInRun *converted = nullptr);

// A look's lock counts as this run's (census_holds) until it is handed
// on or closed.
void hold_looked(Census &census, const Look &l);

// The looks at ms[from, from + n), shared by the worker pool; an entry
// that is not lookable stays unopened. The locks taken count as this
// run's (census_holds) until they are handed on or closed.
void take_looks(Census &census, const std::vector<Match> &ms, std::size_t from, std::size_t n, LookFor why,
                std::vector<Look> &looks, const ConvertedInRun *converted = nullptr);

// Looks for the same file that a parallel look took the lock of: the first
// one in order gets the handle that holds it.
void lock_first(std::vector<Look> &looks, std::size_t k);

// Closes every look not handed on, on the pool.
void close_looks(Census &census, std::vector<Look> &looks);

// A survey's looks, taken a window ahead of the turns: while the main
// thread judges one window, the other threads of the pool look at the next
// and close the one before. (A batch takes its looks with take_looks: the
// main thread's state they ask after must not change meanwhile.)
struct LookAhead {
    const std::vector<Match> *ms = nullptr;
    std::vector<Look> now, next, old; // being judged; being taken; judged, closing
    std::size_t now_at = 0, next_at = 0; // where in ms they begin
    bool posted = false;                 // a round of the pool is under way
    bool check = false, count = false;   // --check: small files tallied with their looks (count: histograms)
};

// check: the samples of files of one chunk are read and tallied with their
// looks, while the turns before them are judged (count: their histograms too).
void look_ahead(LookAhead *a, const std::vector<Match> &ms, bool check = false, bool count = false);
// The look at ms[i], for i = 0, 1, 2... in turn.
Look &look_at(LookAhead *a, std::size_t i);
// The end of the window that the last look_at reached: the looks before
// it stay open until a look_at past it.
std::size_t look_window_end(const LookAhead *a);
// Every look closed.
void look_end(Census &census, LookAhead *a);

// How many looks go ahead of the turns at most (a batch takes fewer when
// it has less room for open files).
std::size_t look_window();

#endif
