// What became of one entry a run reached, as the turn hands it to the
// account (account.h) and to the record (runlog.h).
#ifndef REPORT_H
#define REPORT_H

#include <cstdint>
#include <string>

#include "adfils.h"
#include "fileid.h"
#include "tally.h"

enum class EntryKind {
    converted, // converted by this run (restored first or not)
    restored,  // put back after an interrupted run, then left
    skipped,   // left by design: already (its samples perhaps at odds), packed, unknown coding, seen, a journal
    declined,  // the question was answered no
    refused,   // the run's status is 2 for it
    listed,    // --list: said what it is
};

// One entry as reached.
struct EntryReport {
    EntryKind kind = EntryKind::skipped;
    std::string path;       // as the search gave it (raw bytes)
    std::string abs;        // the absolute path of the file it reaches ("": none; kept only for a record)
    std::string text;       // every text said of it, as printed
    bool recovered = false; // an interrupted run's conversion was put back
    std::int16_t from = -1; // its coding (ictln), where read
    std::int16_t to = -1;   // the coding it was or would be converted to
    std::int32_t words = -1; // its lenpnt, where read (-1: unknown)
    std::uint32_t mode = 0;  // its permission bits, where opened (POSIX; 0: none, or not opened)
    bool header_read = false;
    // --check: every sample word was read; what they say, in the coding `from`.
    bool checked = false;
    SampleTally samples;
    // After a conversion: the file as this run left it.
    bool after = false;
    FileId id = {};
    std::int64_t size = 0;
    unsigned char header[adh_size] = {};
    std::int64_t mtime = 0;
    // ... its modification time as this run's conversion found it, and the
    // hash of its whole content as the run left it (content.h).
    bool before_known = false;
    std::int64_t mtime_before = 0;
    bool hashed = false;
    std::uint64_t hash = 0;
};

// A checked entry whose samples do not all fit its header's coding.
inline bool at_odds(const EntryReport &r) { return r.checked && !tally_fits(r.samples, r.from, r.from); }

#endif
