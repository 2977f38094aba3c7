// Recovery: what a run does with a file that an interrupted run may have
// left half-converted. Every journal is a stranger's file until shown
// otherwise: it counts only if its owner is trusted (FileOps::trusts), and
// it is believed only where it fits the file it would speak for. Only a
// file that carries the in-progress mark is ever written; a journal beside
// a whole file is at most removed, once every file it names is on stable
// storage whole or gone.
#ifndef RECOVERY_H
#define RECOVERY_H

#include <string>

#include "fileio.h"
#include "filename.h"
#include "journal.h"

// The run's handle of folder (opened once, kept while the run works in
// it); false if it cannot be opened.
bool run_folder(const std::string &folder, folderhandle *d);

// While kept, the handle d of run_folder stays open (a batch's journal
// lives in that folder while the next batch looks at other folders).
void keep_folder(folderhandle d, bool kept);

// The folder and the name of the file that match m reaches, links followed
// (FileOps::real_path), each folder as typed resolved once per run.
bool match_folder(const Match &m, std::string *folder, std::string *name);

enum class Recovery {
    none,         // nothing to do (a whole file; a stale journal may have gone)
    restored,     // put back as it was, on stable storage
    missing,      // the mark, but no journal that fits: nothing touched
    stranger,     // the mark, and only another user's journal fits: nothing touched
    unrestorable, // a part is neither original nor converted: nothing touched, the journal kept
    failed,       // the restore failed part-way; the journal kept for the next run
};

// Recovery of file f (open read-write and locked), named `name` in folder:
// judges it and puts it back, or removes a journal that describes only
// whole files. Prints nothing, and reads journals with no signal held (it
// holds them only while it writes). If *have, header holds the file's
// header bytes as read under the lock; else they are read here. With
// none, *have then tells whether header holds them as they are.
Recovery recover_file(const std::string &folder, const std::string &name, filehandle f, const FileId &id,
                      unsigned char *header, bool *have);

// The same judgement, read only, for a survey: writes nothing, takes no
// lock, so a run converting the file meanwhile is not disturbed.
enum class SurveyState { whole, interrupted, missing, stranger, unrestorable };
// header and *have as for recover_file.
SurveyState survey_recovery(const std::string &folder, const std::string &name, filehandle f, const FileId &id,
                            unsigned char *header, bool *have);

// After a failed flush no page read back is trusted as written: each unit is
// judged by its fingerprint and only the converted ones go back; the mark
// first, the original header last, then a flush. False if any part failed
// or was neither state.
bool journal_undo(const Journal &j, std::size_t file, filehandle h);

// The files this run holds locked itself: a lock of its own does not make
// another file of a journal look busy.
void recovery_holds(const FileId &id, bool held);

// Forgets the folders of the run (for a fresh run in-process).
void recovery_forget();

#endif
