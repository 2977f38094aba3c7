// The status line of a long run on a terminal, below the texts: how far
// the run has got (files reached of those matched, bytes of their total),
// its rate and the time left, or, while the run waits for the disk, how much
// is still on its way there. output_status draws it; this module says what,
// and when: only in a run that asks nothing (-y, an undo) and has more than
// a few seconds of work, at most four times a second, never while a
// question or an abort test waits for a key.
#ifndef STATUS_H
#define STATUS_H

#include <cstdint>
#include <vector>

#include "filename.h"

// Once the command line is read and the record open, before the first
// search. allowed: the run asks no question and converts (not --list).
void status_start(bool allowed);

// A search's matches (those of the run's shard) join the work.
void status_matched(const std::vector<Match> &ms);

// The file loop converts in batches now (true), or takes one entry with its
// question or abort test (false): the line is shown only in the first case,
// and erased as the second begins.
void status_working(bool on);

// The sample bytes of one chunk converted and written (from the pool).
void status_written(std::int64_t bytes);

// A file's samples all converted (its "100%" said): it counts as done.
void status_file_converted();

// One entry reached and reported (after its file is on stable storage):
// size, its file's size as the search found it; area, the sample bytes
// that status_written counted for it (its conversion began), now on stable
// storage or put back; counted, whether status_file_converted counted it.
void status_reached(std::int64_t size, std::int64_t area, bool counted);

// The end of the run: the line erased for good, before the account.
void status_end();

#endif
