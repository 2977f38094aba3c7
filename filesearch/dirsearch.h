// The platform's directory search, as the file-name module needs it.
#ifndef DIRSEARCH_H
#define DIRSEARCH_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Length of the directory part of a pattern, separator included; 0 if none.
std::size_t dir_part_length(std::string_view pattern);

// True if path names an existing ordinary file (a regular file, or a link
// that leads to one).
bool is_ordinary_file(const std::string &path);

// Appends to names the entry names of the ordinary files in dir (a directory
// part as typed, or "" for the current directory) that match pattern by
// namematch. An entry beginning with '.' counts only for a pattern that does.
// Returns false if dir cannot be searched.
bool list_matches(const std::string &dir, std::string_view pattern,
                  std::vector<std::string> &names);

#endif
