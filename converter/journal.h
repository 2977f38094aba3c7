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

#include "adfils.h"
#include "fileio.h"

constexpr std::size_t unit_bytes = 512; // fingerprinted units of the sample area
constexpr std::int16_t coding_mark = 16384; // ictln during a conversion: 16384 + the target

// A journal being written or in force, for one recording.
struct Journal {
    std::string folder; // beside the recording (links followed)
    std::string path;   // its final name
    std::string tmp;    // its name while it is written
    std::uint64_t tag = 0;
    bool live = false;  // the final name exists and must go when the file is whole
    // What recovery needs of the file in hand.
    FileId id = {};
    std::int64_t size = 0;
    std::int32_t lenpnt = 0;
    std::uint16_t delta = 0;
    unsigned char raw[adh_size] = {};
};

enum class JournalWrite {
    ok,       // on stable storage under its final name
    denied,   // the folder takes no new file
    failed,   // a write, flush or rename failed
    unread,   // the recording could not be read
    stopped,  // a held signal came while it was written: nothing written
};

// Writes the journal of file h (raw its header as read, size its length,
// identity id) before the conversion toward the other coding, into folder.
JournalWrite journal_write(Journal *j, const std::string &folder, filehandle h, const FileId &id,
                           const char *name, const unsigned char *raw, std::int64_t size);

// Removes the journal of a file that is whole again (converted and flushed,
// or restored and flushed). Needs no flush: a journal that comes back after
// a crash describes a file that recovery finds whole, and removes.
bool journal_remove(Journal *j);

// After a failed flush no page read back is trusted as written: each unit is
// judged by its fingerprint and only the converted ones go back; the header
// last, then a flush. False if any part failed or was neither state.
bool journal_undo(const Journal &j, filehandle h);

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
JournalState journal_survey(const char *path);

// Forgets the folders' journal lists (for a fresh run in-process).
void journal_forget();

// 64-bit fingerprint of n bytes.
std::uint64_t fingerprint(const unsigned char *p, std::size_t n);

#endif
