// The record of a run (--log=FILE): one JSON object per line, appended.
// First the run's line (its id, arguments, version, working folder), then
// one line for each entry reached, in output order, and last the end line
// with the status (and the signal, if one ended the run). A conversion's
// line is on stable storage before its journal goes (runlog_flush).
#ifndef RUNLOG_H
#define RUNLOG_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "logfile.h"
#include "report.h"

// The record of one run (--log=FILE).
struct Record {
    bool active = false; // a record is kept
    bool failed = false; // a write to it failed (its text was said at the first)
    loghandle h = -1;    // the log, open for appending
    std::string name;    // as shown
    std::string run_id;  // on each of the run's lines
    // A log this run made is its owner's alone until the end, then readable
    // by the group and by others as far as every recording it named is, if
    // it holds this run's lines alone. Read at a signal's way out too.
    bool created = false;
    std::atomic<std::uint32_t> readers{0044}; // the read bits those recordings share
    std::atomic<bool> named{false};           // a line named a recording
    std::atomic<std::int64_t> written{0};     // bytes this run put in the log
    // The end line's head, ready for the signal's way out: {"run":"<id>","end":
    char end_head[128] = {};
    std::size_t end_head_n = 0;
    volatile bool end_written = false; // the end line is out (or being written)
};

// False if name may not be a log: a journal's name, or one that ends in
// ".adf" in any case (a recording's).
bool runlog_name_allowed(const std::string &name);

// Opens name for appending (see log_open_append) and writes the run's
// line; false if it cannot be had, with nothing written. From then on a
// signal that ends the program writes the end line with the signal.
bool runlog_open(Record &rec, const char *name, int argc, char **argv);

// The line of an entry (not yet flushed); nothing without a record.
void runlog_entry(Record &rec, const EntryReport &r);

// The lines so far on stable storage.
void runlog_flush(Record &rec);

// The end line and the close. False if any write to the log failed (its
// text was said at the first).
bool runlog_end(Record &rec, int status);

// The text of an entry's line without its line feed, for run id `run`;
// "" if it cannot be formatted. Shared with the undo's tests.
std::string runlog_entry_line(const std::string &run, const EntryReport &r);

// The text of a run's line without its line feed: its id, arguments (as
// given: shown, and their bytes where showing changed them), version and
// working folder ("": left out).
std::string runlog_run_line(const std::string &run, const std::vector<std::string> &args, const std::string &cwd);

// Hexadecimal of bytes, and back (false for anything else).
std::string to_hex(const std::string &bytes);
bool from_hex(const std::string &hex, std::string *bytes);

// A content hash as the record writes it: 16 lower-case hexadecimal
// digits, the most significant first; and back (false for anything else).
std::string hash_hex(std::uint64_t hash);
bool hash_from_hex(const std::string &hex, std::uint64_t *hash);

#endif
