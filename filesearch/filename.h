// File names: the matching files of a wildcard pattern, one per call, and
// replacement of a name's extension.
#ifndef FILENAME_H
#define FILENAME_H

#include <string>
#include <string_view>

// init non-zero starts a search for wname; 0 continues it. Returns the next
// matching ordinary file's path, owned by this module and valid until the
// next call, or nullptr when the search is over.
const char *filenames(int init, const char *wname);

// Cuts name at its first '.', blank, tab, CR or LF and appends ext.
std::string &extension(std::string &name, std::string_view ext);

// True if name matches pattern: '*' any run of characters, '?' one
// character (a UTF-8 sequence counts as one), ASCII letters in any case.
bool namematch(std::string_view pattern, std::string_view name);

#endif
