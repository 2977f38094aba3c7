// Copies of a crashed recording. A file copied from one while it carried
// the mark (cp, a backup taken before trying again) is as half-converted as
// the file itself, and only that file's journal can put it back. A copy is
// known by what it holds, not by its name or identity: it carries the mark,
// its size and header fit an entry, and every one of its units is original
// or converted by the entry's fingerprints. Its first unit is compared
// first, so that files of one header and size (a series of recordings)
// cost a unit each, not a reading of all their samples.
#ifndef COPIES_H
#define COPIES_H

#include <cstdint>
#include <set>
#include <vector>

#include "fileio.h"
#include "journal.h"

// An entry that a copy may fit, its journal open.
struct CopyOf {
    EntrySummary s;
    JournalHead head;
    filehandle journal = -1;
    std::size_t group = 0;   // which of the caller's journals it is of
    bool first_read = false; // first holds the fingerprint of its first unit (if first_ok)
    bool first_ok = false;
    std::uint64_t first = 0;
};

// The first unit of a marked file, fingerprinted as it is and with the
// mark's delta taken off.
struct FirstUnit {
    bool ok = false;
    bool none = false; // the file has no samples
    std::uint64_t as_is = 0, back = 0;
};
FirstUnit first_unit(filehandle f, const unsigned char *now);

// True if the marked file f (its header now, its size, its first unit) is
// one the entry can put back; *e then holds the entry, read again from its
// journal.
bool copy_of(CopyOf &c, const FirstUnit &u, filehandle f, const unsigned char *now, std::int64_t size,
             JournalEntry *e);

// For each group, whether folder d holds a marked copy of one of its
// entries: every regular file named in names (the folder's, as scanned) but
// journals and the files whose indices are in `own` (those that account for
// the entries), each looked at only where its size is an entry's and read
// only where its header then carries the mark and fits one.
std::vector<bool> marked_copies(folderhandle d, const std::vector<FolderName> &names,
                                const std::set<std::uint64_t> &own, std::vector<CopyOf> &of, std::size_t groups);

#endif
