// Recovery: what a run does with a file that an interrupted run may have
// left half-converted. Only a file that carries the in-progress mark is
// ever written, by the newest journal that counts for it and that it fits
// (census.h); a journal beside whole files is at most removed, once every
// file it names is accounted for.
#ifndef RECOVERY_H
#define RECOVERY_H

#include <string>
#include <vector>

#include "census.h"
#include "fileio.h"
#include "folders.h"
#include "header.h"
#include "journal.h"

enum class Recovery {
    none,         // a whole file: nothing to do (converting, a stale journal may have gone)
    restored,     // put back as it was, on stable storage
    interrupted,  // a survey's: the mark, and a journal that can put it back (the next converting run does)
    missing,      // the mark, but no journal that fits: nothing touched
    stranger,     // the mark, and only another user's journal fits: nothing touched
    changed,      // the mark, and the entry that names it fits it no more: nothing touched, the journal kept
    unrestorable, // a part is neither original nor converted: nothing touched, the journal kept
    failed,       // the restore failed part-way; the journal kept for the next run
};

// What a recovery met besides its file.
struct Recovered {
    std::vector<CensusNote> notes; // entries whose files are not in their folder, to be said
    bool by_undo = false;          // restored from the journal of an undo, or found by one as it began
};

// Recovery of file f, named `name` in folder: judges it and, converting
// (f open read-write and locked), puts it back or removes journals that
// describe only whole files; surveying it writes nothing and takes no
// lock, so that a run converting the file meanwhile is not disturbed, and
// says what a converting run would find. Prints nothing: what is to be said
// goes to *met. Reads journals with no signal held (it holds them only
// while it writes). *header is the file's header as read under the lock,
// or is read here where it is not valid; on return it is valid only where
// the file was not marked (a marked file is never handled as it is: its
// header is read again after its recovery).
Recovery recover_file(Census &census, RunFolder *folder, const std::string &name, filehandle f, const FileId &id,
                      CensusMode mode, Header *header, Recovered *met);

// After a failed flush no page read back is trusted as written: each unit is
// judged by its fingerprint and only the converted ones go back; the mark
// first, the original header last, then a flush. False if any part failed
// or was neither state.
bool journal_undo(const Journal &j, std::size_t file, filehandle h);

#endif
