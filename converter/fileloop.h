// The handling of one matching path: open, judge the header, ask, convert.
#ifndef FILELOOP_H
#define FILELOOP_H

#include <cstdint>
#include <string>
#include <vector>

#include "account.h"
#include "adfils.h"
#include "census.h"
#include "fileio.h"
#include "filename.h"

// The switches of the run.
struct PRMS {
    std::int16_t yes;        // -y: do not ask; offer an abort if a key is waiting
    std::int16_t offset22s;  // -o: only offset binary files, to 2s complement
    std::int16_t _2s2offset; // -2: only 2s complement files, to offset binary
    std::int16_t list;       // --list: say what each file is, change nothing
    // --jobs=N, else default_jobs() (cpus.h): the threads the worker pool
    // may use (pool_set_threads); 0 until main has set it.
    int jobs = 0;
    // --shard=K/N: only the matches of shard K of N (shard.h); N 0 for all.
    std::uint32_t shard = 0, shards = 0;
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

// Says in `said` what a converting run says of an entry that is no file to
// open (none found, a folder, a foreign link, a journal ...) and returns
// false; true for a file to open.
bool is_file_entry(std::string &said, const Match &m, const char *path, FileOutcome *outcome);

// The checks of a header just read, in their order (packed, coding, the
// switches, length, size); says in `said` why a file is left alone and sets
// *go for a file to convert.
FileOutcome judge(std::string &said, const char *path, const ADH &adh, std::int64_t size, bool *go);

// For an undo, a file of its log open and locked as f, its header raw:
// true if it is still the file the logged run left (restored_by_undo: as
// the journal of an undo put it back, whatever its time); else its text
// in said and *outcome (already undone: skipped; changed: failed).
bool undo_still(std::string &said, const Match &m, const char *path, const OpenedFile &f, const unsigned char *raw,
                bool restored_by_undo, FileOutcome *outcome);

// The census's notes (journal entries whose files are not in their
// folder) as texts in `said`, and as entries of their own in `extras`.
void say_notes(std::string &said, std::vector<EntryReport> &extras, const std::vector<CensusNote> &notes);

// A to Z lowered, every other character as it is (switches and answers).
inline int lower_ascii(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Forgets which files this run has converted (for a fresh run in-process).
void forget_converted();

// Whether this run began to convert the file id (it is not touched again).
// Safe to ask from the worker pool while the main thread waits for it.
bool converted_in_run(const FileId &id);

#endif
