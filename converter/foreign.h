// Another user's journal, read for a run. It counts for its owner's files
// alone, so of its entries only those that fit a marked file of its owner
// in the folder are kept, one a file (by the file's identity, or at its
// name). An entry of a whole file is left out (this run does not remove
// such a journal); one that names a file of another user of the entry's
// size is only noted for that file, which is not opened for it
// (foreign_fits tells the file, once the run meets it, that another user's
// journal fits it); one that fits no file lets the journal hold nothing for
// its file's size.
#ifndef FOREIGN_H
#define FOREIGN_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "entryfit.h"
#include "fileio.h"
#include "journal.h"

// A file of the folder as the journals are read: each name looked at once
// a reading, its header read only where an entry's size is its own.
struct Glance {
    bool there = false; // a regular file
    EntryInfo st;
    bool read = false;  // seen holds its header
    Seen seen;
};

// The reading of a folder's journals of other users.
struct ForeignReading {
    folderhandle dir = -1;
    std::uint64_t volume = 0;                       // the folder's
    const std::vector<FolderName> *names = nullptr; // its entries, sorted by index
    std::string owner;                              // who owns the journal being read
    std::vector<std::uint64_t> *noted = nullptr;    // what is noted for other users' files
    std::map<std::string, Glance> looked;
    std::set<FileId> kept; // the files the journal being read has an entry kept for
};

// The name of the file with identity id among names (sorted by index) of a
// folder on volume; false if there is none.
bool name_with_id(const std::vector<FolderName> &names, std::uint64_t volume, const FileId &id, std::string *name);

// The filter of journal_summaries for another user's journal (ctx: a
// ForeignReading, its owner and kept set for the journal at hand).
EntryTake foreign_entry(void *ctx, const EntrySummary &s, const std::string &name);

// The notes sorted, each once (after a journal is read).
void foreign_settle(std::vector<std::uint64_t> *noted);

// True if the notes say that another user's entry fits the marked file id
// as it is now (its header, its size).
bool foreign_fits(const std::vector<std::uint64_t> &noted, const FileId &id, const unsigned char *now,
                  std::int64_t size);

#endif
