// The platform's directory search, as the file-name module needs it.
#ifndef DIRSEARCH_H
#define DIRSEARCH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fileid.h"

// Length of the directory part of a pattern, separator included; 0 if none.
std::size_t dir_part_length(std::string_view pattern);

// True for a character that separates the components of a path.
bool is_separator(char c);

// True if name is one plain name of a file in a folder: not empty, no
// separator, not "." or "..", no NUL; on Windows also no ':', no device
// name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, CONIN$, CONOUT$, with any
// extension) and no trailing '.' or blank.
bool is_plain_name(std::string_view name);

// True where the file system ignores the case of names (Windows).
extern const bool names_ignore_case;

// The letter rule of wildcard matching: if the character of the pattern at
// pat[p] matches the one of the name at name[n], the bytes each takes (set
// in *pat_len and *name_len) and true. POSIX: one byte against one byte,
// A to Z in either case, every other byte as it is. Windows: one UTF-8
// character against one, without case as the file system compares names
// (ordinal, case-insensitive), so that "\xC3\x89" matches "\xC3\xA9".
bool letters_match(std::string_view pat, std::size_t p, std::string_view name, std::size_t n,
                   std::size_t *pat_len, std::size_t *name_len);

enum class EntryType { file, folder, link, other, missing };

struct DirEntry {
    std::string name;
    EntryType type; // as the entry itself is, a link not followed
    bool hidden;    // passed over by wildcards (hidden or system on Windows)
};

enum class ListStatus { listed, missing, unsearchable };

// The entries of folder dir (a directory part as typed, "" for the current
// folder), without "." and "..".
ListStatus list_folder(const std::string &dir, std::vector<DirEntry> &entries);

// What path is (a link not followed), and with follow what it leads to;
// *id is set for a file or folder, and *size (if given) for a file.
// denied if it cannot be looked at.
enum class Lookup { file, folder, link, other, missing, denied };
Lookup look_up(const std::string &path, bool follow, FileId *id, std::int64_t *size = nullptr);

// True if path exists as typed, as an entry of any kind.
bool entry_exists(const std::string &path);

// What to do with the link name in folder dir when a wildcard met it.
enum class LinkRule {
    follow, // it belongs to the user running us or to the owner of dir
    refuse, // it belongs to someone else: said so, not followed
    skip,   // links met through wildcards are never followed on this platform
};
LinkRule link_rule(const std::string &dir, const std::string &name);

#endif
