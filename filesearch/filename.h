// File names: the matching files of a wildcard pattern, and replacement of a
// name's extension.
#ifndef FILENAME_H
#define FILENAME_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fileid.h"

// init non-zero starts a search for wname; 0 continues it. Returns the next
// matching ordinary file's path, owned by this module and valid until the
// next call, or nullptr when the search is over.
const char *filenames(int init, const char *wname);

enum class MatchKind {
    file,         // an ordinary file (or a link to one that may be followed)
    not_regular,  // named exactly, but a folder, FIFO, socket, device or dangling link
    foreign_link, // a link met through a wildcard that belongs to another user
    unsearchable, // a folder on the way that exists but cannot be listed or entered
    none,         // nothing matched the pattern
};

struct Match {
    std::string path; // the pattern's folders as typed, then the names found
    MatchKind kind;
    FileId id;        // of the file the search judged (kind file)
    bool follow;      // path may end in a link to follow: named exactly, or a trusted link
    std::string rel;  // the part of path below the pattern's folders taken as typed (those
                      // before the first component with a wildcard), its components joined
                      // by '/' on every platform: what --shard hashes
    std::int64_t size = 0; // of the file the search judged (kind file), as it was then
};

// Everything a pattern reaches, sorted byte by byte by path. A pattern that
// exists as typed is that entry alone. Wildcards ('*', '?') count in every
// component; "**" as a whole component matches zero or more folders. A
// pattern that reaches nothing gives one Match of kind none with the pattern
// as its path; an unsearchable folder's path is the folder as typed.
std::vector<Match> find_matches(const std::string &pattern);

// How a search may share out the look-ups of a folder's files among
// threads: run(n, task, ctx) calls task(ctx, i, worker) once for each
// i < n and returns when all are done. Without one they run in turn.
using SearchShare = void (*)(std::size_t n, void (*task)(void *ctx, std::size_t i, int worker), void *ctx);
void search_share(SearchShare run);

// Cuts name at its first '.', blank, tab, CR or LF and appends ext.
std::string &extension(std::string &name, std::string_view ext);

// True if name matches pattern: '*' any run of characters, '?' one
// character (a UTF-8 sequence counts as one), letters in either case by the
// platform's rule (letters_match in dirsearch.h: A to Z on POSIX, the file
// system's own rule on Windows).
bool namematch(std::string_view pattern, std::string_view name);

// Journals of the converter lie beside their recordings under names that
// begin with this; no pattern ever matches them.
constexpr const char journal_prefix[] = ".signflip-journal.";
// True if the last component of path is a journal's name: journal_prefix,
// 16 lower-case hexadecimal digits, and ".tmp" while it is written; byte
// for byte, or without case where the file system ignores it (Windows).
bool is_journal_name(std::string_view path);

// path as it may be shown: control characters (below 0x20, 0x7F, U+0080 to
// U+009F), the format characters that reorder or hide text (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), byte by byte, and
// bytes that are not valid UTF-8 become \xHH.
std::string printable(std::string_view path);

#endif
