// The turn of one entry, taken by the file loop (fileloop.cpp) and the
// batches (batch.cpp): its checks in their order, its question, the
// recovery of a file an interrupted run left, its texts, its failures, its
// report to the account and the record; and the run's set of the files it
// has converted.
#ifndef TURN_H
#define TURN_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "adfils.h"
#include "census.h"
#include "check.h"
#include "convert.h"
#include "fileio.h"
#include "filename.h"
#include "folders.h"
#include "journal.h"
#include "report.h"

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
    // --check: every sample word of each file judged is read and compared
    // with its header's coding (check.h).
    std::int16_t check = 0;
    // --keep-time: each converted file gets back its modification time.
    std::int16_t keep_time = 0;
};
extern PRMS prms;

enum class FileOutcome {
    done,    // converted, skipped by design or declined
    failed,  // could not be opened, read or converted: the run ends with 2
    aborted, // the user chose to abort: the run ends with 1
};


// One entry of a search, looked at up to its question.
struct Turn {
    const Match *m = nullptr;
    std::string shown;        // the path as printed
    std::string said;         // the texts of its checks, printed at its turn
    std::size_t judged = 0;   // said's length before the header's checks (judge)
    RunFolder *folder = nullptr; // of the file the path reaches
    std::string name;         // the file's name there
    FileOutcome outcome = FileOutcome::done;
    bool open = false, go = false;
    bool touched = false;     // its conversion began
    bool unreached = false;   // to be converted, but a held signal came before its turn began
    bool marked = false;      // its in-progress mark is on stable storage (a batch's)
    bool held = false;        // locked by this run
    bool have_header = false; // raw holds the header as read by the recovery
    bool by_undo = false;     // the recovery restored it from the journal of an undo
    OpenedFile f = {};
    unsigned char raw[adh_size] = {};
    ADH adh = {};
    std::size_t jfile = 0;    // its number in the journal
    FileTimes times;          // kept: the time it gets back, once converted or restored
    // The digests of its samples' groups (content.h): as read for its
    // journal (an undo's hash), then as written (the record's).
    std::vector<std::uint64_t> groups;
    // For the account and the record (report_turn): its texts as said
    // (output_capture), what the checks found, the conversion's result.
    EntryReport rep;
    // Entries said among its texts, reported before it: journal entries
    // whose files are not in their folder (each refused).
    std::vector<EntryReport> extras;
    ConvertResult result = ConvertResult::converted;
    bool reported = false;
};

// Whether the entry (or one said among its texts) makes the run's status 2.
bool turn_failed(const Turn &t);

// The entry's report, once at the end of its turn (before its journal goes).
void report_turn(Turn &t);

// Every check of one entry in its order, up to the question; t.go if it is
// to be converted. `ours` are the files this batch holds already; `look`,
// if any, the look taken at its file ahead of the turn (its handle becomes
// the turn's); t.folder and t.name, if set, where its path led after the
// look. A file its folder no longer holds (the folder swapped or a link
// re-pointed since the look) is refused, changed.
void examine(Turn &t, const std::set<FileId> &ours, struct Look *look = nullptr);

// Whether the header says the coding that -2 or -o wants already (a known
// coding, not packed): "is already".
bool judged_already(const ADH &adh);

// Under --check, whether a judged entry's samples are to be read: a file
// to convert, or one already in the wanted coding.
bool to_check(const Turn &t);

// What the check of a turn's samples found (check.h): said after its
// texts. A file to convert whose samples do not fit its header is refused
// (t.go false); one already in the wanted coding gets the verdict after its
// text. A file whose samples could not all be read: "error reading",
// refused; a held signal before its check was done: not reached.
void take_check(Turn &t, const CheckFile &c);
// The same for a tally made elsewhere (the journal's read), every word read.
void take_tally(Turn &t, const SampleTally &tally);

// The header, the size and the place again (the path still leads to the
// folder that holds the file): false, with its text in said, if they
// changed or cannot be read.
bool unchanged(std::string &said, const Turn &t);

// Closes the file (says a failed close of a file that was written).
void close_turn(Turn &t);

// What a failed conversion leaves to say, and whether its journal may go.
bool after_failure(Turn &t, Journal &j, ConvertResult r);

// ---- the times a file gets back, and the undo's hash

// Just before a file to convert joins its journal: its time as found, for
// the record, and whether and which time it gets back (--keep-time: that
// time; an undo: the time its log gives). False, said in *said (or at
// once, without), if --keep-time cannot set it: the file is refused.
bool take_time(Turn &t, std::string *said);

// The file's journal input: its times, and where the digests of its
// groups go when an undo is to judge its content by them.
void journal_input(Turn &t, JournalInput *in);

// Once its journal's pass has read its samples: false, said in *said (or at
// once, without), if it is an undo's file whose content is no longer as its
// log's hash says. Its records must then be cancelled.
bool content_as_logged(Turn &t, std::string *said);

// The time the file gets back, if it is to (converted: once its data is on
// stable storage; else restored), durable as asked. False only if a time
// that was to be given could not be.
bool give_time(Turn &t, bool converted, bool durable);

// The times of converted files on stable storage after their data: set,
// then one flush of the file system, or file by file. False if one of them
// could not be made durable (its journal stays, for the next run to give it).
bool times_given(const std::vector<Turn *> &files);

// The file's conversion begins: it is not touched again in this run.
void begin_conversion(Turn &t);

// The texts of the entry at which a batch ended (its journal was full),
// said when the entry is looked at again.
void carry_texts(Turn &t);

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
// the journal of an undo put it back, whatever its time; read_now: its
// content's hash read here, where the log has one, else left to the pass
// of its journal); else its text in said and *outcome (already undone:
// skipped; changed: failed).
bool undo_still(std::string &said, const Match &m, const char *path, const OpenedFile &f, const unsigned char *raw,
                bool restored_by_undo, FileOutcome *outcome, bool read_now = false);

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

// One entry on its own: its checks, its question (or with -y the abort
// test), its conversion, its report.
FileOutcome turn_alone(const Match &m);

// An entry's report, to the account and the record.
void report_entry(const EntryReport &r);

// Entries said among the texts of another (journal entries whose files
// are not in their folder): each reported, its text taken out of `text`,
// before the other is.
void report_before(std::string &text, const std::vector<EntryReport> &extras);

#endif
