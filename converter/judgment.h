// The judgment of one entry a search found, for every mode: the checks of
// the file it reaches in their order (it opens, it is not reached again, no
// one else holds it, its folder holds it, a recovery leaves it whole, its
// header reads, an undo finds it as logged, and its header's own checks),
// the texts they say and where they stopped. A conversion (turn.cpp), the
// survey (survey.cpp) and an undo then act on the judgment; what differs
// between a converting run and a survey is chosen here from the run's mode,
// so that --list says what -y would do.
#ifndef JUDGMENT_H
#define JUDGMENT_H

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "adfils.h"
#include "fileio.h"
#include "filename.h"
#include "folders.h"
#include "header.h"
#include "report.h"

struct Run;
struct Look;

// Which files a run converts: those in either coding, or with -2 or -o
// only those of one (the others are "already" in the wanted coding).
enum class Direction { either, to_offset, to_2s };

enum class FileOutcome {
    done,    // converted, skipped by design or declined
    failed,  // could not be opened, read or converted: the run ends with 2
    aborted, // the user chose to abort: the run ends with 1
};

// Where the judgment of an entry ended: the check that stopped it, in the
// order they are made, or what its header says of it.
enum class Judged {
    no_file,        // no file to open: none found, a folder, a foreign link, a journal
    cannot_open,    // it cannot be opened (a survey: not for writing)
    seen,           // reached again in this run (a survey says nothing of it)
    in_use,         // another program holds its lock
    no_folder,      // its folder cannot be had, or the path leads elsewhere now
    not_held,       // its folder no longer holds the file opened
    recovery,       // an interrupted run left it, and its recovery leaves it there
    unread,         // its header cannot be read
    undo_stopped,   // an undo's file already undone, or changed since its log
    skipped,        // its header's checks leave it: packed, an unknown coding
    bad_length,     // its header's length is negative, or past the file's end
    already,        // in the wanted coding already
    to_convert,     // a file to convert
};

// An entry said among the texts of another (a journal entry whose file is
// not in its folder, refused): its report, its text with it, and where
// among the other's own texts it is said (an offset into them).
struct Aside {
    EntryReport entry;
    std::size_t at = 0;
};

// The texts of an entry as printed: its own (said), the asides said among
// them each in its place.
std::string spoken(const std::string &said, const std::vector<Aside> &asides);

// What the judgment found. The caller may set said and extras (texts said
// before, of the same entry) and folder and name (where its path led after
// the look) before it.
struct Judgment {
    Judged stage = Judged::no_file;
    FileOutcome outcome = FileOutcome::done;
    std::string said;                // its own texts, in their order
    std::size_t judged = 0;          // said's length before its header's checks
    // Entries said among its texts, reported before it: journal entries
    // whose files are not in their folder (each refused).
    std::vector<Aside> extras;
    OpenedFile f = {};               // the file opened, once it was
    bool open = false;               // f taken from the look (converting): to be closed by the caller
    bool held = false;               // f locked by this run (converting)
    RunFolder *folder = nullptr;     // the folder of the file the path reaches
    std::string name;                // the file's name there
    Header header;                   // as read under its lock, or after its recovery
    bool recovered = false;          // an interrupted run's conversion was put back
    bool by_undo = false;            // ... from the journal of an undo
};

// Whether the judgment read and decoded the header (it stopped at the
// undo's check or came past it).
bool header_judged(Judged stage);

// Every check of the entry m (shown as path) in its order. look is the
// look taken at its file ahead of its turn; a converting run may pass none
// and takes one here. A converting run takes the look's handle (v.open) and
// its lock; `ours`, if any, are the files its batch holds already. A
// survey leaves the handle to the look, asks after the lock without
// taking it, and writes nothing.
void judge_entry(Run &run, const Match &m, const char *path, Look *look, const std::set<FileId> *ours, Judgment &v);

// Whether the header says the coding that -2 or -o wants already (a known
// coding, not packed): "is already".
bool judged_already(Direction direction, const ADH &adh);

#endif
