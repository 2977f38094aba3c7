// The handling of one matching path: open, judge the header, ask, convert.
#ifndef FILELOOP_H
#define FILELOOP_H

#include <cstdint>

#include "filename.h"

// The switches of the run.
struct PRMS {
    std::int16_t yes;        // -y: do not ask; offer an abort if a key is waiting
    std::int16_t offset22s;  // -o: only offset binary files, to 2s complement
    std::int16_t _2s2offset; // -2: only 2s complement files, to offset binary
};
extern PRMS prms;

enum class FileOutcome {
    done,    // converted, skipped by design or declined
    failed,  // could not be opened, read or converted: the run ends with 2
    aborted, // the user chose to abort: the run ends with 1
};

// One entry of a pattern's search: a file is opened (the very file the
// search judged), judged, asked about and converted; anything else is said.
FileOutcome handle_match(const Match &m);

// Every entry of a pattern's search in its order. With -y the files go in
// batches, one per folder, that are made durable together; a batch ends
// before an abort test would wait for a key. Returns the worst outcome.
FileOutcome handle_matches(const std::vector<Match> &ms);

// A to Z lowered, every other character as it is (switches and answers).
inline int lower_ascii(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Forgets which files this run has converted (for a fresh run in-process).
void forget_converted();

#endif
