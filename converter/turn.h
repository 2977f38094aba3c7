// The turn of one entry, shared by the file loop (fileloop.cpp) and the
// batches (batch.cpp): its checks, its texts, its failures.
#ifndef TURN_H
#define TURN_H

#include <set>
#include <string>

#include "account.h"
#include "adfils.h"
#include "convert.h"
#include "fileloop.h"
#include "folders.h"
#include "journal.h"

// One entry of a search, looked at up to its question.
struct Turn {
    const Match *m = nullptr;
    std::string shown;        // the path as printed
    std::string said;         // the texts of its checks, printed at its turn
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
// the turn's).
void examine(Turn &t, const std::set<FileId> &ours, struct Look *look = nullptr);

// The header and the size again: false, with its text in said, if they
// changed or cannot be read.
bool unchanged(std::string &said, const Turn &t);

// Closes the file (says a failed close of a file that was written).
void close_turn(Turn &t);

// What a failed conversion leaves to say, and whether its journal may go.
bool after_failure(Turn &t, Journal &j, ConvertResult r);

// The file's conversion begins: it is not touched again in this run.
void begin_conversion(Turn &t);

// The texts of the entry at which a batch ended (its journal was full),
// said when the entry is looked at again.
void carry_texts(Turn &t);

#endif
