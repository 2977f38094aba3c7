// With -y, the files of one folder go in batches under one journal, made
// durable together, their chunks converted by the worker pool.
#ifndef BATCH_H
#define BATCH_H

#include <cstddef>
#include <vector>

#include "turn.h"

// Gathers a batch from ms[i] on and runs it; returns the index after it.
// *failed is set if a file of a batch that ended meanwhile failed. With
// the worker pool a batch may end during the next one, or at end_batches.
std::size_t run_batch_from(const std::vector<Match> &ms, std::size_t i, bool *failed);

// The batch still under way ends; true if a file of it failed. Before
// anything else is said or asked, and before the matches go.
bool end_batches();

// The most files a run's batches and the looks ahead of them hold open at
// once.
std::size_t batch_open_files();

#endif
