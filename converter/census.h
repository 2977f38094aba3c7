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

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "entryfit.h"
#include "folders.h"
#include "journal.h"

enum class CensusMode {
    survey,  // nothing written, flushed or removed
    convert, // whole files flushed, journals whose entries are all accounted for removed
};

// Where a census found the file of an entry.
enum class EntryFound : unsigned char {
    unknown,   // not looked for yet
    busy,      // its file is held by another run: looked at again when the run reaches it
    marked,    // its file carries the mark: restored when the run reaches it
    whole,     // its file is whole and on stable storage: accounted for
    restored,  // put back by this run: accounted for
    elsewhere, // in the folder neither by identity nor by name with a fit (said)
    foreign,   // not for this run: another user's file, of a journal that counts for its owner's alone
    changed,   // its file is there with the mark but fits it no more (said when the run meets the file)
};

// What a census keeps of one entry of a journal.
struct CensusItem {
    EntrySummary s;                 // the entry summed up (journal.h)
    FileId file = {}; // the file that accounts for it (busy, marked, whole, restored, changed)
    EntryFound found = EntryFound::unknown;
    bool as_original = false; // whole: in the form the conversion began from
    bool said = false; // its note is out
    bool first_read = false, first_ok = false; // the fingerprint of its first unit, for copies
    std::uint64_t first = 0;
};

// One journal of a folder as the census listed it.
struct CensusJournal {
    std::string name;     // its name in the folder
    EntryInfo listed;     // the file as listed (its owner, identity, size, time)
    bool all = false;     // counts for every file
    bool read = false;    // its entries are summed up
    bool valid = false;   // ... and it is a journal
    bool partial = false; // entries of it were left out when it was read: it stays
    bool gone = false;    // removed by this run, changed or gone since it was listed, or no journal after all
    bool held = false;    // an undo's that speaks for a file this undo is to convert: it goes at the run's end
    bool stays = false;   // its removal failed: not tried again this run
    bool copied = false;  // a marked copy of a file of its entries needs it: looked at again once one is restored
    JournalHead head;     // what its head says (once read)
    filehandle h = -1;    // open while it is read and kept
    std::vector<CensusItem> entries; // of those read, the ones kept
};

// The census of one folder.
struct FolderCensus {
    bool listed = false;           // its journals were listed once
    std::int64_t stamp = 0;        // the folder's stamp when it was listed
    bool settled = false;          // ... old enough then that a later change must change it
    std::chrono::steady_clock::time_point when; // when it was listed
    std::vector<CensusJournal> journals; // every journal listed, in the order met
    std::map<std::string, std::size_t> named; // every journal listed this run: none is read twice
    std::set<std::string> owners;  // of the marked files met: whose journals this run reads in the folder
    std::vector<std::uint64_t> noted;  // other users' entries for files not theirs (foreign_fits)
    bool scanned = false;          // names holds the folder's entries
    std::vector<FolderName> names; // sorted by index
};

// The censuses of one run: every folder's, and what they share.
struct Census {
    const JournalTags *ours = nullptr; // the journals this run began: never listed
    // This run is an undo: an undo's journal that found its file as the
    // conversion it describes began stays until the run's end (census_finish).
    bool undo = false;
    // Each folder's census, by the run's folder (which lives as long as the run).
    std::map<RunFolder *, FolderCensus> folders;
    std::set<FileId> held;         // the files this run holds locked itself (census_holds)
    std::size_t open_journals = 0; // journals kept open, of every folder
    Census() = default;
    explicit Census(const JournalTags *tags) : ours(tags) {}
    Census(const Census &) = delete;
    Census &operator=(const Census &) = delete;
    ~Census(); // the journals still open closed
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
void census_take(Census &cs, RunFolder *f, CensusMode mode, std::vector<CensusNote> *notes);

// True if folder f holds journals (listed the first time it is asked).
bool census_journals(Census &cs, RunFolder *f, CensusMode mode);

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
bool census_entry(Census &cs, RunFolder *f, const AtHand &a, CensusMode mode, std::vector<CensusNote> *notes,
                  CensusEntry *out);

// True if an entry that counts for the marked file at hand names it (by its
// identity, or at its name) and it no longer fits the entry: changed since.
bool census_changed(Census &cs, RunFolder *f, const AtHand &a);

// True if a journal that does not count for the file at hand (another
// user's) has an entry that it fits, by its identity or at its name.
bool census_stranger(Census &cs, RunFolder *f, const AtHand &a);

// True if the journal of an undo, the caller's own or root's, found the
// file id whole as the conversion it describes began from: the undo had
// judged it and it is still, unit for unit, what it judged (though a write
// of the undo that a power cut lost may have changed its time). A whole
// file whose entry records times (journal.h) gets its time back when found.
bool census_vouched(Census &cs, RunFolder *f, const FileId &id);

// The caller is done with c: restored (its file put back and on stable
// storage) or not. A journal whose entries are now all accounted for goes.
void census_done(Census &cs, RunFolder *f, CensusEntry &c, bool restored);

// The files this run holds locked itself: a lock of its own does not make
// another file of a journal look busy.
void census_holds(Census &cs, const FileId &id, bool held);

// The end of a converting run: the journals held back until then go, where
// every entry of theirs is accounted for.
void census_finish(Census &cs);

#endif
