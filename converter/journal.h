// The journal of a conversion: before the first byte of a recording changes,
// a file beside it records the original header and a fingerprint of every
// 512-byte unit of its samples, so that after a crash each unit can be told
// original (its fingerprint), converted (the fingerprint of the unit minus
// the delta) or neither. No sample is copied. Every operation goes through
// the FileOps seam (fileops in convert.h).
#ifndef JOURNAL_H
#define JOURNAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "adfils.h"
#include "fileio.h"

constexpr std::size_t unit_bytes = 512; // fingerprinted units of the sample area
constexpr std::int16_t coding_mark = 16384; // ictln during a conversion: 16384 + the target

// One recording of a journal: what its undo needs.
struct JournalFile {
    FileId id = {};
    std::int64_t size = 0;
    std::int32_t lenpnt = 0;
    std::uint16_t delta = 0;
    unsigned char raw[adh_size] = {};
};

// A journal being written or in force, for one recording or a batch of
// them in one folder.
struct Journal {
    std::string folder; // beside the recordings (links followed)
    std::string path;   // its final name
    std::string tmp;    // its name while it is written
    std::uint64_t tag = 0;
    bool open = false;  // tmp is being written
    bool live = false;  // the final name exists and must go when every file is whole
    filehandle h = -1;
    std::vector<unsigned char> buf; // records not yet written
    bool ok = true;
    std::vector<JournalFile> files;
};

enum class JournalWrite {
    ok,       // done (for a commit: on stable storage under its final name)
    denied,   // the folder takes no new file
    failed,   // a write, flush or rename failed
    unread,   // the recording could not be read (it is left out)
    stopped,  // a held signal came while it was read (it is left out)
};

// Starts a journal in folder (under its temporary name).
JournalWrite journal_begin(Journal *j, const std::string &folder);
// Adds file h (raw its header as read, size its length, identity id), to be
// converted toward the other coding; its number is j->files.size() - 1.
JournalWrite journal_add(Journal *j, filehandle h, const FileId &id, const char *name,
                         const unsigned char *raw, std::int64_t size);
// Flushes it, renames it into place, flushes the folder.
JournalWrite journal_commit(Journal *j);
// Drops a journal not yet committed.
void journal_abandon(Journal *j);

// begin, add, commit: the journal of one file.
JournalWrite journal_write(Journal *j, const std::string &folder, filehandle h, const FileId &id,
                           const char *name, const unsigned char *raw, std::int64_t size);

// Removes the journal once every file is whole again (converted and flushed,
// or restored and flushed). Needs no flush: a journal that comes back after
// a crash describes files that recovery finds whole, and removes.
bool journal_remove(Journal *j);

// After a failed flush no page read back is trusted as written: each unit is
// judged by its fingerprint and only the converted ones go back; the header
// last, then a flush. False if any part failed or was neither state.
bool journal_undo(const Journal &j, std::size_t file, filehandle h);

// What a run finds when it reaches a file (open and locked, or read only).
enum class JournalState {
    none,         // no journal and no mark: an ordinary file
    interrupted,  // a conversion was cut off; the journal can put it back
    missing,      // the in-progress mark, but no journal
    unrestorable, // a part is neither original nor converted
    completed,    // a journal whose conversion completed or changed nothing
};

enum class Recovery {
    none,         // nothing to do
    removed,      // a journal of a whole file, removed without a word
    restored,     // put back as it was
    missing,      // nothing touched
    unrestorable, // nothing touched, the journal kept
    failed,       // the restore failed part-way; the journal kept
};

// Recovery of file h (open read-write and locked) in folder: judges it and
// puts it back or removes a stale journal. Prints nothing.
Recovery journal_recover(const std::string &folder, filehandle h, const FileId &id);

// The read-only judgement of a survey: writes nothing, takes no lock, so a
// run converting the file meanwhile is not disturbed (see also
// FileOps::lock_query).
JournalState journal_survey(const char *path, filehandle f, const FileId &id);

// Forgets the folders' journal lists (for a fresh run in-process).
void journal_forget();

// 64-bit fingerprint of n bytes.
std::uint64_t fingerprint(const unsigned char *p, std::size_t n);

#endif
