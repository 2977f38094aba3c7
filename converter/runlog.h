// The record of a run (--log=FILE): one JSON object per line, appended.
// First the run's line (its id, arguments, version, working folder), then
// one line for each entry reached, in output order, and last the end line
// with the status (and the signal, if one ended the run). A conversion's
// line is on stable storage before its journal goes (runlog_flush).
#ifndef RUNLOG_H
#define RUNLOG_H

#include <cstdint>
#include <string>
#include <vector>

#include "report.h"

// False if name may not be a log: a journal's name, or one that ends in
// ".adf" in any case (a recording's).
bool runlog_name_allowed(const std::string &name);

// Opens name for appending (see log_open_append) and writes the run's
// line; false if it cannot be had, with nothing written.
bool runlog_open(const char *name, int argc, char **argv);

// True while a record is kept.
bool runlog_active();

// The line of an entry (runlog_entry writes it; not yet flushed).
void runlog_entry(const EntryReport &r);

// The lines so far on stable storage.
void runlog_flush();

// The end line and the close. False if any write to the log failed (its
// text was said at the first).
bool runlog_end(int status);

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
