// The turn of one entry, taken by the file loop (fileloop.cpp) and the
// batches (batch.cpp): its judgment (judgment.h) taken over, its question,
// its texts, its failures, its report to the account and the record; and
// the run's set of the files it has converted.
#ifndef TURN_H
#define TURN_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "adfils.h"
#include "check.h"
#include "convert.h"
#include "fileio.h"
#include "filename.h"
#include "folders.h"
#include "header.h"
#include "journal.h"
#include "judgment.h"
#include "report.h"

struct Run;

// What the turns of one run keep from one to the next.
struct TurnState {
    // Files whose conversion began in this run, however it ended: not
    // touched again. Read from the worker pool while the turns wait.
    std::set<FileId> converted;
    // The texts of the entry at which the last batch ended (its journal was
    // full), said when the entry is looked at again.
    std::string carried;
    std::vector<Aside> carried_extras;
};

// Where a turn got to.
enum class Stage {
    judged,     // its judgment (judgment.h) left it alone or refused it: said
    to_convert, // to be converted: its question, or its batch's journal, still to come
    declined,   // the question was answered no
    refused,    // to be converted, then refused before its conversion began: said, nothing changed
    unreached,  // a held signal came before its conversion (or its check) began: nothing said of it
    converting, // its conversion began: its outcome and result say how it ended
};

// One entry of a search, looked at up to its question.
struct Turn {
    const Match *m = nullptr;
    std::string shown;        // the path as printed
    std::string said;         // its own texts of its checks, printed at its turn with the extras among them
    std::size_t judged = 0;   // said's length before the header's checks (judge)
    RunFolder *folder = nullptr; // of the file the path reaches
    std::string name;         // the file's name there
    FileOutcome outcome = FileOutcome::done;
    Stage stage = Stage::judged;
    // Facts of their own, whatever its stage:
    bool open = false;        // f is open (its handle the turn's to close)
    bool marked = false;      // its in-progress mark is on stable storage (a batch's)
    bool held = false;        // locked by this run
    bool by_undo = false;     // the recovery restored it from the journal of an undo
    OpenedFile f = {};
    Header header;            // as read under its lock (by the look, else the turn), once valid
    // The header the conversion works on: as read, its coding the target
    // once the conversion began (convert turns it).
    ADH adh = {};
    std::size_t jfile = 0;    // its number in the journal
    FileTimes times;          // kept: the time it gets back, once converted or restored
    // The digests of its samples' groups (content.h): as read for its
    // journal (an undo's hash), then as written (the record's).
    std::vector<std::uint64_t> groups;
    // For the account and the record (report_turn): its own texts (said,
    // then those said as it goes on, by output_capture), what the checks
    // found, the conversion's result.
    EntryReport rep;
    // Entries said among its texts, each in its place, reported before it:
    // journal entries whose files are not in their folder (each refused).
    std::vector<Aside> extras;
    ConvertResult result = ConvertResult::converted;
    bool reported = false;    // report_turn has reported it (once)
};

// Whether the turn is to be converted, its conversion not begun.
inline bool to_convert(const Turn &t) { return t.stage == Stage::to_convert; }

// Whether the entry (or one said among its texts) makes the run's status 2.
bool turn_failed(const Turn &t);

// The entry's report, once at the end of its turn (before its journal goes).
void report_turn(Run &run, Turn &t);

// Every check of one entry in its order, up to the question (judge_entry,
// judgment.h), after the texts a batch carried over; t.stage to_convert if
// it is to be converted. `ours` are the files this batch holds already; `look`, if
// any, the look taken at its file ahead of the turn (its handle becomes
// the turn's); t.folder and t.name, if set, where its path led after the
// look.
void examine(Run &run, Turn &t, const std::set<FileId> &ours, struct Look *look = nullptr);

// Under --check, whether a judged entry's samples are to be read: a file
// to convert, or one already in the wanted coding.
bool to_check(const Run &run, const Turn &t);

// What the check of a turn's samples found (check.h): said after its
// texts. A file to convert whose samples do not fit its header is refused;
// one already in the wanted coding gets the verdict after its
// text. A file whose samples could not all be read: "error reading",
// refused; a held signal before its check was done: not reached.
void take_check(Turn &t, const CheckFile &c);
// The same for a tally made elsewhere (the journal's read), every word read.
void take_tally(Turn &t, const SampleTally &tally);

// The header, the size and the place again (the path still leads to the
// folder that holds the file): false, with its text in said, if they
// changed or cannot be read.
bool unchanged(Run &run, std::string &said, const Turn &t);

// Closes the file (says a failed close of a file that was written).
void close_turn(Run &run, Turn &t);

// What a failed conversion leaves to say, and whether its journal may go.
bool after_failure(Turn &t, Journal &j, ConvertResult r);

// ---- the times a file gets back, and the undo's hash

// Just before a file to convert joins its journal: its time as found, for
// the record, and whether and which time it gets back (--keep-time: that
// time; an undo: the time its log gives). False, said in *said (or at
// once, without), if --keep-time cannot set it: the file is refused.
bool take_time(Run &run, Turn &t, std::string *said);

// The file's journal input: its times, and where the digests of its
// groups go when an undo is to judge its content by them.
void journal_input(Run &run, Turn &t, JournalInput *in);

// Once its journal's pass has read its samples: false, said in *said (or at
// once, without), if it is an undo's file whose content is no longer as its
// log's hash says. Its records must then be cancelled.
bool content_as_logged(Run &run, Turn &t, std::string *said);

// The time the file gets back, if it is to (converted: once its data is on
// stable storage; else restored), durable as asked. False only if a time
// that was to be given could not be.
bool give_time(Turn &t, bool converted, bool durable);

// The times of converted files on stable storage after their data: set,
// then one flush of the file system, or file by file. False if one of them
// could not be made durable (its journal stays, for the next run to give it).
bool times_given(const std::vector<Turn *> &files);

// The file's conversion begins: it is not touched again in this run.
void begin_conversion(Run &run, Turn &t);

// The texts of the entry at which a batch ended (its journal was full),
// said when the entry is looked at again.
void carry_texts(Run &run, Turn &t);

// What is said of a file whose journal a run could not begin, add it to or
// commit (JournalWrite, journal.h): no room, no journal, a read error; null
// for one that was written, or that a held signal left out.
const char *journal_write_text(JournalWrite w);

// A to Z lowered, every other character as it is (switches and answers).
inline int lower_ascii(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// One entry on its own: its checks, its question (or with -y the abort
// test), its conversion, its report.
FileOutcome turn_alone(Run &run, const Match &m);

// An entry's report, to the account and the record.
void report_entry(Run &run, const EntryReport &r);

// Entries said among the texts of another (journal entries whose files
// are not in their folder): each reported, before the other is.
void report_asides(Run &run, const std::vector<Aside> &asides);

#endif
