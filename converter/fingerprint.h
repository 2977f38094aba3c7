// The fingerprint of a unit of a recording's samples, and the prints of
// whole chunks of files, read and computed by the worker pool.
#ifndef FINGERPRINT_H
#define FINGERPRINT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fileio.h"
#include "tally.h"

constexpr std::size_t unit_bytes = 512; // fingerprinted units of the sample area

// A well-mixed 64-bit fingerprint of n bytes.
std::uint64_t fingerprint(const unsigned char *p, std::size_t n);

// One chunk of a file to read and fingerprint, unit by unit.
struct PrintChunk {
    filehandle h = -1;     // the file, open
    std::int64_t at = 0;   // where in the file it begins
    std::size_t bytes = 0; // its length, at most chunk_bytes
    std::size_t file = 0;  // the caller's number for its file
    // --check: the words are also tallied, in coding, into *tally (shared
    // by the chunks of one file; count: the histogram too) while the
    // buffer is in hand.
    SampleTally *tally = nullptr;
    std::int16_t coding = 0;
    bool count = false;
    bool ok = false;                   // out: read whole
    std::vector<std::uint64_t> prints; // out: one for each unit, the last perhaps shorter
};

// Every chunk read and fingerprinted by the worker pool, in order, a window
// of them at a time; after each window took(ctx, done, n) is handed its n
// chunks with their prints (which live no longer), and a false from it
// ends the pass there (false is then returned).
bool print_chunks(const std::vector<PrintChunk> &chunks,
                  bool (*took)(void *ctx, const PrintChunk *done, std::size_t n), void *ctx);

#endif
