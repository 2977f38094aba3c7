// The undo (--undo=FILE): the files that the last run in a log converted,
// converted back through the ordinary -y path, each only if it is still the
// file that run left: its identity, size and header bytes, and the hash of
// its whole content (content.h), checked in the pass that reads its samples
// for the undo's journal; for a log of an earlier build, which has no hash,
// its modification time instead. Each gets back the time it had before that
// run, where the log records it.
#ifndef UNDO_H
#define UNDO_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "adfils.h"
#include "fileio.h"
#include "filename.h"

// A conversion as a log records it.
struct LoggedFile {
    std::string path; // as the run reached it (raw bytes)
    std::string abs;  // the absolute path of the file
    FileId id = {};
    std::int64_t size = 0;
    unsigned char header[adh_size] = {};
    std::int64_t mtime = 0;
    bool before_known = false;  // mtime_before is recorded: the time it had before that run
    std::int64_t mtime_before = 0;
    bool hashed = false;        // hash is recorded: of its whole content as that run left it
    std::uint64_t hash = 0;
};

// What an undo of a log takes: the id and working folder of its last run,
// and the conversions of that run in order, or of several runs (below).
struct LoggedRun {
    std::string id, cwd;
    std::vector<std::string> args; // its arguments (raw bytes where the log gives them)
    std::vector<LoggedFile> converted;
};

// The last run of the log bytes data[0, n). If that run was one shard of a
// sharded command (--shard= among its switches), every run of that command
// (the same working folder and arguments, byte for byte where the log
// gives their bytes, as shown where it does not, but for --shard=) back
// to the latest run in the log that is not one of them counts with it, so
// that the shards written into one log, and a shard retried, are undone
// together: their conversions in the order of their lines, a file perhaps
// more than once. False for what is no log of signflip: a line that is not
// one of its JSON objects, an entry of a run whose line did not come before
// it, no run at all. A last line without its line feed (a write cut off)
// is passed over.
bool parse_log(const char *data, std::size_t n, LoggedRun *last);

// An undo of a run (--undo=FILE): the files it converts back, each as its
// log says it must be found.
struct Undo {
    bool active = false; // this run is an undo
    std::map<std::string, LoggedFile> expected; // each file as the logged run left it, by the path of its Match
};

// How an undo's log was found.
enum class UndoStart {
    ready,       // the entries are made
    cannot_open, // no such log, or one the caller may not read
    not_a_log,   // refused by log_open_read, or not a log of signflip
    others,      // one another user could have written: not read
};

// Reads the log `name` (see log_open_read) and makes the entries of the
// undo: each logged path (or its absolute path, when the working folder
// is another than the run's), in the order converted; a file converted
// more than once, once, where and as its last conversion left it.
UndoStart undo_begin(Undo &undo, const char *name, std::vector<Match> *ms);

// For a file of the undo, open and locked, its header as read now in raw:
// unchanged if it is still the file that the logged run left: the same
// identity, size and header and, where the log has a hash, the same hash of
// its content (only if read_now: else undo_hash tells what its samples must
// give, once read), else the same modification time unless restored_by_undo;
// already if it has that identity and size and the header from before
// that run (an undo before this one got to it).
enum class UndoCheck { unchanged, already, changed };
UndoCheck undo_judge(const Undo &undo, const Match &m, filehandle h, const FileId &id, std::int64_t size,
                     const unsigned char *raw, bool restored_by_undo, bool read_now = false);

// The hash the file of m must have to be undone, if its log records one.
bool undo_hash(const Undo &undo, const Match &m, std::uint64_t *hash);

// The time the file of m gets back once undone, if its log records one.
bool undo_time(const Undo &undo, const Match &m, std::int64_t *t);

// The undo of `run`: each of its conversions at its path (or its absolute
// path, where same_folder is false), each file once, as its last
// conversion left it; its entry as find gives it. undo_begin does this
// with the run of a log and the search.
void undo_take(Undo &undo, const LoggedRun &run, bool same_folder, std::vector<Match> *ms,
               std::vector<Match> (*find)(const std::string &path));

#endif
