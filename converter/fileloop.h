// The loop over the entries of a pattern's search: each entry's turn
// (turn.h) in its order, with -y in batches (batch.h).
#ifndef FILELOOP_H
#define FILELOOP_H

#include <vector>

#include "filename.h"
#include "turn.h"

// One entry of a pattern's search: a file is opened (the very file the
// search judged), judged, asked about and converted; anything else is said.
FileOutcome handle_match(Run &run, const Match &m);

// Every entry of a pattern's search in its order. With -y the files go in
// batches, one per folder, that are made durable together; a batch ends
// before an abort test would wait for a key. Returns the worst outcome.
FileOutcome handle_matches(Run &run, const std::vector<Match> &ms);

#endif
