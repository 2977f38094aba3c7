// With -y, the files of one folder go in batches under one journal, made
// durable together, their chunks converted by the worker pool.
#ifndef BATCH_H
#define BATCH_H

#include <cstddef>
#include <vector>

#include "fileloop.h"

// Gathers a batch from ms[i] on and runs it; returns the index after it.
// *failed is set if a file of it failed.
std::size_t run_batch_from(const std::vector<Match> &ms, std::size_t i, bool *failed);

#endif
