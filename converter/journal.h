// The journal of a conversion: before the first byte of a recording changes,
// a file beside it records the original header and a fingerprint of every
// 512-byte unit of its samples, so that after a crash each unit can be told
// original (its fingerprint), converted (the fingerprint of the unit minus
// the delta) or neither. No sample is copied. This module keeps the format,
// writes journals and reads them back; recovery.h judges files by them.
// Every operation goes through the FileOps seam (fileops in fileio.h), on
// the handle of the journal's folder.
#ifndef JOURNAL_H
#define JOURNAL_H

#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "adfils.h"
#include "fileio.h"
#include "fingerprint.h"
#include "samples.h"

constexpr std::size_t journal_max_files = 1000; // files of one journal (a batch)

// The modification times a recovery gives a file of a journal that
// records them (a run with --keep-time, an undo): `before` once restored
// (its time as the conversion found it), `after` once found converted.
struct FileTimes {
    bool kept = false; // recorded: a recovery gives the file its time
    std::int64_t before = 0, after = 0;
};

// One recording of a journal: what its undo needs.
struct JournalFile {
    FileId id = {};
    std::int64_t size = 0;
    std::int32_t lenpnt = 0;
    std::uint16_t delta = 0;
    std::uint32_t mode = 0; // its permission bits: the journal is readable by no more users
    unsigned char raw[adh_size] = {};
    FileTimes times;
};

// A journal being written or in force, for one recording or a batch of
// them in one folder.
struct Journal {
    folderhandle dir = -1; // its folder (beside the recordings, links followed)
    std::string name;      // its final name in dir
    std::string tmp;       // its name while it is written
    std::uint64_t tag = 0;
    bool open = false;     // tmp is being written
    bool live = false;     // the final name exists and must go when every file is whole
    filehandle h = -1;
    std::vector<unsigned char> buf; // records not yet written
    std::int64_t bytes = 0;         // its length so far, buf included
    std::int64_t planned = 0;       // its length once the planned files are in
    std::size_t planned_files = 0;  // files planned (journal_plan), not yet added
    std::int64_t allowance = 0;     // the most its files let it be (journal_allowance)
    bool ok = true;
    bool full = false;     // a write failed for want of room (with ok false)
    bool lost = false;     // another run took its .tmp for a leftover
    std::vector<JournalFile> files;
};

enum class JournalWrite {
    ok,       // done (for a commit: on stable storage under its final name)
    denied,   // the folder takes no new file
    full,     // its file system has no room for it (no space, the quota spent)
    failed,   // a write, flush or rename failed
    unread,   // the recording could not be read (it is left out)
    stopped,  // a held signal came while it was read (it is left out)
};

// The journals one run began, told from every other journal by their tags
// (the census passes them over): each tag drawn afresh, from here.
struct JournalTags {
    std::unordered_set<std::uint64_t> used; // every tag the run drew
    std::random_device draw;                // what the tags are drawn from
};

// Starts a journal in folder dir (under its temporary name), its tag kept
// in *tags (a journal of no run, a test's, keeps it nowhere); undo: its
// head says an undo writes it (a file restored from it is still the file
// the undo is for). Until it is committed or abandoned, a signal that ends
// the program removes it first.
JournalWrite journal_begin(Journal *j, folderhandle dir, bool undo = false, JournalTags *tags = nullptr);
// Adds file h (raw its header as read, size its length, identity id, name
// its name in the folder), to be converted toward the other coding; its
// number is j->files.size() - 1.
JournalWrite journal_add(Journal *j, filehandle h, const FileId &id, const char *name,
                         const unsigned char *raw, std::int64_t size, std::uint32_t mode = 0);
// True if a file of this size, length and name still fits into j without
// passing what the files of j allow it (a batch ends before one that does not).
bool journal_has_room(const Journal &j, std::int64_t size, std::int32_t lenpnt, std::size_t name_len);
// Counts such a file in, to be added later by journal_add_files.
void journal_plan(Journal *j, std::int64_t size, std::int32_t lenpnt, std::size_t name_len);

// One file for journal_add_files.
struct JournalInput {
    filehandle h = -1;
    FileId id = {};
    const char *name = "";
    const unsigned char *raw = nullptr; // its header as read
    std::int64_t size = 0;
    std::uint32_t mode = 0;                 // its permission bits
    FileTimes times;                        // recorded with it, if kept
    // If given: the digest of each group of its samples as read
    // (content.h), for a hash of the file as it is.
    std::vector<std::uint64_t> *groups = nullptr;
    // --check: every word also tallied into *tally, in the header's
    // coding, in the same read (count: the histogram too).
    SampleTally *tally = nullptr;
    bool count = false;
    JournalWrite result = JournalWrite::ok; // out: ok, unread or stopped
    std::size_t number = 0;                 // out: its number in the journal
};
// The bytes of a journal of this one file: what its file system must
// have free for a run to convert it (a survey's judgement).
std::int64_t journal_bytes_for(std::int32_t lenpnt, std::size_t name_len);
// Adds every file in its order, as journal_add does, the fingerprints of
// their chunks read and computed by the worker pool a window at a time.
void journal_add_files(Journal *j, std::vector<JournalInput> &in);
// The records of file number (added, not yet committed) made void, so
// that no recovery ever takes them: a file that is not to be converted
// after all (its samples do not fit its header's coding).
void journal_cancel(Journal *j, std::size_t number);
// Flushes it, renames it into place, flushes the folder. It is readable by
// its owner, and by the group and others only as far as every file it
// names is.
JournalWrite journal_commit(Journal *j);
// Drops a journal not yet committed.
void journal_abandon(Journal *j);

// begin, add, commit: the journal of one file.
JournalWrite journal_write(Journal *j, folderhandle dir, filehandle h, const FileId &id,
                           const char *name, const unsigned char *raw, std::int64_t size, std::uint32_t mode = 0);

// Removes the journal once every file is on stable storage whole again
// (converted, or restored). Needs no flush: a journal that comes back after
// a crash describes files that recovery finds whole, and removes.
bool journal_remove(Journal *j);

// ---- reading journals back

// What a journal's head says.
struct JournalHead {
    std::uint64_t tag = 0, created = 0;
    bool undo = false; // written by an undo (--undo=)
};

// One file's entry in a journal on disk as kept in memory: enough to find
// and fit its file. Its name and original header are read again where
// they lie (journal_entry_at), so a journal costs a few words an entry.
struct EntrySummary {
    FileId id = {};
    std::int64_t size = 0;
    std::int64_t at = 0;         // where its file record lies in the journal
    std::uint64_t name_hash = 0; // fingerprint of its name
    std::uint64_t raw_hash = 0;  // fingerprint of the original header
    std::int32_t lenpnt = 0;
    std::uint32_t number = 0;    // the file's number in the journal
    std::uint16_t delta = 0;
};

// One file's entry as recorded, whole.
struct JournalEntry {
    std::uint64_t tag = 0, created = 0;
    bool undo = false;          // of a journal written by an undo
    std::uint32_t number = 0;   // the file's number in the journal
    FileId id = {};
    std::int64_t size = 0;
    std::int32_t lenpnt = 0;
    std::uint16_t delta = 0;
    unsigned char raw[adh_size] = {}; // the original header
    std::string name;           // its name in the folder
    FileTimes times;            // the times a recovery gives it, if recorded
    std::int64_t prints_at = 0; // where its fingerprints begin
};

// What a reader makes of an entry: kept; left out; or left out as naming
// no file that it could describe, so that it lets the journal hold nothing
// for its file's size (only its name and 512 bytes).
enum class EntryTake { keep, leave, no_file };

// Which entries of a journal are kept: called for each with its name.
using EntryFilter = EntryTake (*)(void *ctx, const EntrySummary &s, const std::string &name);

// The file entries of the journal open as f that `keep` takes (every one
// without it), streamed in constant memory; *dropped tells whether keep
// left one out. False, with none, for what is no journal: a bad head, a
// record that does not follow the format, a name that is not one plain
// name of its folder, more files than a batch holds, or more bytes than
// its files allow (by keep, the files it names). Records cut off at the
// end (never flushed) end it; the fingerprints themselves are checked as
// they are used.
bool journal_summaries(filehandle f, JournalHead *head, std::vector<EntrySummary> *out, EntryFilter keep = nullptr,
                       void *ctx = nullptr, bool *dropped = nullptr);

// The whole entry that s sums up, read again from f and checked against s;
// false if it is no longer there as it was.
bool journal_entry_at(filehandle f, const JournalHead &head, const EntrySummary &s, JournalEntry *e);

// Every entry of the journal open as f, whole (the tests, and a run's undo
// of its own journal).
bool journal_entries(filehandle f, std::vector<JournalEntry> *out);

// The fingerprints of one entry, unit by unit.
struct PrintReader {
    filehandle h = -1;          // the journal, open
    const JournalEntry *e = nullptr;
    std::int64_t at = 0;        // the next record
    std::uint64_t next = 0;     // the unit of the next fingerprint
    std::vector<unsigned char> rec;
    std::size_t pos = 0, count = 0;
};
void prints_begin(PrintReader *p, filehandle journal, const JournalEntry &e);
// The next fingerprint; false if the journal holds no more for e.
bool prints_next(PrintReader *p, std::uint64_t *fp);

// What one file of this size and name length lets a journal hold beyond
// its 4 KiB: 2% of the file, its name and 512 bytes, so that a batch of
// small files is not cut short by their records. Sums of them saturate.
std::int64_t journal_allowance(std::int64_t size, std::size_t name_len);
std::int64_t saturated_sum(std::int64_t a, std::int64_t b);

// True for the name of a journal or of one being written (".tmp").
bool journal_file_name(const std::string &name, bool *tmp);

// The .tmp name in folder d that a run left when it ended (no run holds
// it) removed: only one of ours (the caller's or the superuser's), judged
// by its owner before it is opened, a link never followed, nothing else
// ever opened for writing. It is locked first, so that a run that has just
// made it and not yet locked it finds it taken and begins another.
void journal_remove_leftover(folderhandle d, const std::string &name);

// True for the name of a journal whose tag is among tags.
bool journal_ours(const JournalTags &tags, const std::string &name);

// The units of a sample area of lenpnt words.
std::int64_t units_of(std::int32_t lenpnt);

#endif
