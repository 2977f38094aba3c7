// With -y, the files of one folder go in batches under one journal, made
// durable together, their chunks converted by the worker pool.
#ifndef BATCH_H
#define BATCH_H

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "folders.h"
#include "journal.h"
#include "look.h"
#include "turn.h"

// The converted batch whose samples are on their way to the disk while
// the next one is gathered (with the worker pool).
struct BatchPending {
    std::vector<Turn> batch;      // its turns
    Journal j;                    // its journal
    RunFolder *folder = nullptr;  // where j lives
    std::vector<Turn *> done;     // its converted files
    bool whole = true;            // its journal may go
    std::thread flush;            // the flush of their samples
    std::vector<char> flushed;    // ... and for each of done, whether it reached the disk
};

// Looks taken ahead that a batch did not come to: the next batch over the
// same matches begins with them, instead of closing them and taking them
// again.
struct BatchSpare {
    const std::vector<Match> *ms = nullptr; // the matches they are of
    std::size_t from = 0;                   // where in *ms looks[0] lies
    std::vector<Look> looks;
};

// The batches of one run.
struct BatchState {
    std::unique_ptr<BatchPending> pending; // the converted batch whose samples are on their way
    BatchSpare spare;                      // looks a batch did not come to, for the next one
    std::size_t most = 0;                  // the files a batch may hold open (0: not worked out yet)
};

// Gathers a batch from ms[i] on and runs it; returns the index after it.
// *failed is set if a file of a batch that ended meanwhile failed. With
// the worker pool a batch may end during the next one, or at end_batches.
std::size_t run_batch_from(Run &run, const std::vector<Match> &ms, std::size_t i, bool *failed);

// The batch still under way ends; true if a file of it failed. Before
// anything else is said or asked, and before the matches go.
bool end_batches(Run &run);

// The most files a run's batches and the looks ahead of them hold open at
// once.
std::size_t batch_open_files();

#endif
