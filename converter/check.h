// The check of files' samples against their headers' coding (--check):
// every sample word read on the worker pool, and what is said of them.
// A -y batch's files to convert are checked in the pass that reads them
// for their journal (journal_add_files); this reads the others.
#ifndef CHECK_H
#define CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "fileio.h"
#include "tally.h"

// One file to check.
struct CheckFile {
    filehandle h = -1;        // open for reading
    std::int32_t lenpnt = 0;  // its header's length: the words to read
    std::int16_t coding = 0;  // its header's coding, 2s complement or offset binary
    bool count = false;       // the histogram too (shown, or recorded)
    bool read = false;        // out: every word read and tallied
    bool stopped = false;     // out: a held signal came before it was done
    SampleTally tally;        // out
};

// Every sample word of each file read and tallied, a window of chunks at
// a time shared out on the worker pool (a large file's chunks as much as
// many small files), in their order; memory does not grow with the files.
// A held signal (looked at once a window) leaves the files not done
// stopped. After each window, took(ctx, done) is told that files[0, done)
// are done, so that their texts need not wait for the rest.
void check_files(std::vector<CheckFile> &files, void (*took)(void *ctx, std::size_t done) = nullptr,
                 void *ctx = nullptr);

// What the samples say of their header's coding.
enum class Verdict {
    fits,    // every word in the header's coding's 12 bits (whether or not also in the other's)
    other,   // in the other coding's only
    neither, // in neither
};
Verdict verdict_of(const SampleTally &t, std::int16_t coding);

// --list: "<path> is <coding>, N words", with --check also ", samples MIN
// to MAX" and the verdict (no range for a file of no words).
void note_listed(std::string &said, const char *path, std::int16_t coding, std::int32_t lenpnt,
                 const SampleTally *checked);

// A file to convert whose samples do not fit its header: refused.
void note_at_odds(std::string &said, const char *path, std::int16_t coding, Verdict v);

// A file already in the wanted coding whose samples do not fit it: the
// verdict after its "is already" text.
void note_already_at_odds(std::string &said, std::int16_t coding, Verdict v);

// The histogram of a checked file for a terminal: a blank, then "<" if
// words lie below the coding's range, the 32 cells between bars in block
// characters (UTF-8), and ">" if words lie above it.
std::string histogram_text(const SampleTally &t);

#endif
