// The census of a folder's journals: for every entry, the file that
// accounts for it, and whether a journal may go.
//
// Every journal is a stranger's file until shown otherwise. One counts for
// every file if the caller or the superuser owns it (or the file system
// keeps no owners); one that another user owns counts for that user's
// files alone. An entry is accounted for only by a file that fits it: the
// file in the folder with the entry's identity, else the file at its
// recorded name, whose header is the recorded one in one of its three forms
// (original, marked, target), whose size is the recorded one and whose
// samples the fingerprints describe. A journal goes only when every entry
// of it is accounted for (its file whole and on stable storage, or
// restored by this run) and no other file of the folder that fits an entry
// still carries the mark (a copy of a crashed file, restored by the same
// entry when the run meets it). An entry whose file is in the folder
// neither way keeps its journal, and is said; one whose file is there but
// marked and changed since keeps it too, and is said with that file.
//
// Each journal is read at most once a run: one that changed (its size or
// time) after it was listed does not count until the next run. Of each
// entry only a summary is kept; names and fingerprints are read again where
// they lie when an entry is used. Another user's journal is read only once
// the run meets a marked file, and keeps only the entries of that user's
// marked files that fit them: a whole file's entry is not kept, so this
// run never removes it. Its entries that fit no file of the folder let it
// hold nothing for their files' sizes.
#ifndef CENSUS_H
#define CENSUS_H

#include <string>
#include <vector>

#include "entryfit.h"
#include "folders.h"
#include "journal.h"

enum class CensusMode {
    survey,  // nothing written, flushed or removed
    convert, // whole files flushed, journals whose entries are all accounted for removed
};

// An entry said by the census: one whose file is not in its folder.
struct CensusNote {
    std::string path;    // the folder as shown and the recorded name (raw bytes)
    std::string journal; // the journal's path, the folder as shown
};

// The census of folder f as far as a whole file needs it: the journals that
// count for every file read, and every entry read not yet looked for found
// among the folder's files. Entries not in their folder are added to
// notes, each once per run.
void census_take(RunFolder *f, CensusMode mode, std::vector<CensusNote> *notes);

// True if folder f holds journals (listed the first time it is asked).
bool census_journals(RunFolder *f, CensusMode mode);

// An entry for the file at hand, its journal open.
struct CensusEntry {
    JournalEntry e;
    bool own = false;        // of a journal of the caller's own or root's (counting for every file)
    filehandle journal = -1; // open for reading while the caller uses it (census_done)
    std::size_t which = 0, entry = 0; // where in the census
    bool copy = false; // the file at hand is a copy of the entry's file, not that file
};

// The file at hand: open as h, its identity, its owner, its name in f, its
// header as it is now and its size.
struct AtHand {
    filehandle h = -1;
    FileId id = {};
    std::string owner, name;
    const unsigned char *now = nullptr;
    std::int64_t size = 0;
};

// The newest entry that counts for the marked file at hand and that the
// file accounts for, else the newest that it is a copy of; false if there
// is none. The folder's journals are listed again if they changed since.
bool census_entry(RunFolder *f, const AtHand &a, CensusMode mode, std::vector<CensusNote> *notes, CensusEntry *out);

// True if an entry that counts for the marked file at hand names it (by its
// identity, or at its name) and it no longer fits the entry: changed since.
bool census_changed(RunFolder *f, const AtHand &a);

// True if a journal that does not count for the file at hand (another
// user's) has an entry that it fits, by its identity or at its name.
bool census_stranger(RunFolder *f, const AtHand &a);

// True if the journal of an undo, the caller's own or root's, found the
// file id whole as the conversion it describes began from: the undo had
// judged it and it is still, unit for unit, what it judged (though a write
// of the undo that a power cut lost may have changed its time). A whole
// file whose entry records times (journal.h) gets its time back when found.
bool census_vouched(RunFolder *f, const FileId &id);

// The caller is done with c: restored (its file put back and on stable
// storage) or not. A journal whose entries are now all accounted for goes.
void census_done(RunFolder *f, CensusEntry &c, bool restored);

// The files this run holds locked itself: a lock of its own does not make
// another file of a journal look busy.
void census_holds(const FileId &id, bool held);

// The end of a converting run: the journals held back until then go, where
// every entry of theirs is accounted for.
void census_finish();

// Forgets every census of the run (for a fresh run in-process).
void census_forget();

#endif
