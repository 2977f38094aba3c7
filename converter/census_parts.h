// The parts of the census (census.h), for its own files alone: its
// journals listed and read (census_journals.cpp), the file of each entry
// found and fitted (census_fit.cpp).
#ifndef CENSUS_PARTS_H
#define CENSUS_PARTS_H

#include <string>
#include <vector>

#include "census.h"
#include "foreign.h"

// ---- census_journals.cpp

// A journal this run no longer looks at (its entries stay: a whole file
// found may still point at one, waiting for its flush).
void census_drop(Census &cs, CensusJournal &j);

// The journals of f as they are now: new ones added, the ones no longer
// there or changed since dropped (a name once listed is never read again
// this run). No journal is opened here: a stranger's costs a look at its
// entry.
void census_list(Census &cs, RunFolder *f, FolderCensus &c, CensusMode mode);

// Whether the folder's journals may have changed since they were listed:
// its stamp changed, or was too young then to tell (a folder just
// written), and then at most every relist_every.
bool census_may_have_changed(RunFolder *f, FolderCensus &c);

// The folder's names as they are now, sorted by index.
void census_scan(RunFolder *f, FolderCensus &c);

// The name of a file of the folder with identity id, as last scanned.
bool census_name_of(RunFolder *f, FolderCensus &c, const FileId &id, std::string *name);

// Journal j open (it is kept open while the run may hold so many); false
// if it cannot be, or was replaced since it was listed.
bool census_open(Census &cs, RunFolder *f, CensusJournal &j);

// Journals beyond the ones kept open are closed once used (and opened
// again when needed).
void census_release(Census &cs, CensusJournal &j);

// Journal j summed up: its entries kept (another user's: only those that
// fit his marked files, see foreign.h), or dropped as no journal.
void census_read(Census &cs, RunFolder *f, FolderCensus &c, CensusJournal &j, ForeignReading &r);

// ---- census_fit.cpp

// A whole file waiting for its flush, its identity (whose volume names its
// file system), and the entry it accounts for; the time it was given back,
// if any, goes to stable storage with it.
struct WholeFound {
    filehandle h;
    FileId id;
    CensusItem *e;
    bool timed = false;
    std::int64_t time = 0;
};

// Whether journal j speaks for a file of `owner`.
bool census_counts(const CensusJournal &j, const std::string &owner);

// Finds the file of entry `entry` of journal j: the one with its identity
// that fits it, else the one at its recorded name that fits it.
void census_find_file(Census &cs, RunFolder *f, FolderCensus &c, CensusJournal &j, CensusItem &entry,
                      CensusMode mode, std::vector<WholeFound> &flush, std::vector<CensusNote> *notes);

// The whole files found on stable storage: one flush of each file system
// they lie on (a name of the folder may be a mount of another), or file by
// file where that fails. An entry whose file could not be flushed is
// looked for again later.
void census_flush_found(std::vector<WholeFound> &flush);

// Every journal of the folder whose entries are all accounted for goes,
// unless the folder holds a marked copy of a file of its entries: then it
// stays until this run restores a copy. A removal that fails is not tried
// again this run.
void census_remove_accounted(Census &cs, RunFolder *f, FolderCensus &c);

// The entries of the journals read for this run not yet looked for.
void census_find_files(Census &cs, RunFolder *f, FolderCensus &c, CensusMode mode, std::vector<CensusNote> *notes);

#endif
