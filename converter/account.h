// The account of a run: what became of each entry it reached. Every entry
// is reported once, in output order (report_entry); the counts end the
// run's output on a terminal, and the record (runlog.h) gets its line.
#ifndef ACCOUNT_H
#define ACCOUNT_H

#include <cstdint>
#include <string>
#include <vector>

#include "adfils.h"
#include "fileid.h"

enum class EntryKind {
    converted, // converted by this run (restored first or not)
    restored,  // put back after an interrupted run, then left
    skipped,   // left by design: already, packed, unknown coding, seen, a journal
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
    bool declined = false;  // the question was answered no
    std::int16_t from = -1; // its coding (ictln), where read
    std::int16_t to = -1;   // the coding it was or would be converted to
    std::int32_t words = -1; // its lenpnt, where read (-1: unknown)
    bool header_read = false;
    // After a conversion: the file as this run left it.
    bool after = false;
    FileId id = {};
    std::int64_t size = 0;
    unsigned char header[adh_size] = {};
    std::int64_t mtime = 0;
};

// Called once the command line is read and the record open, just before
// the first entry: the account is kept when standard output is a terminal.
void account_start(bool list);

// One entry reached: counted, and recorded when there is a record.
void report_entry(const EntryReport &r);

// Entries said among the texts of another (journal entries whose files
// are not in their folder): each reported, its text taken out of `text`,
// before the other is.
void report_before(std::string &text, const std::vector<EntryReport> &extras);

// The end of a run that was not ended by a signal: on a terminal, the
// counts after at least one entry, or "stopped" if the user aborted,
// written without waiting.
void account_end(bool stopped);

// Digits of v appended to buf[*n], by hand: safe in a signal handler.
void put_number(char *buf, std::size_t cap, std::size_t *n, long v);
void put_text(char *buf, std::size_t cap, std::size_t *n, const char *s);

#endif
