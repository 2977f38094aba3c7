#include "filename.h"

#include <algorithm>
#include <vector>

#include "dirsearch.h"

// The running search: every match of the pattern, found when it starts.
static std::vector<std::string> matches;
static std::size_t next_match;
static std::string name; // the path handed out last

static bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes of the UTF-8 character at s[i] (1 for a stray byte).
static std::size_t char_length(std::string_view s, std::size_t i)
{
    std::size_t n = 1;
    while (i + n < s.size() && is_continuation(static_cast<unsigned char>(s[i + n])))
        n++;
    return n;
}

static char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool namematch(std::string_view pat, std::string_view name)
{
    std::size_t p = 0, n = 0;
    std::size_t star = std::string_view::npos, resume = 0; // last '*' and where its run ends
    while (n < name.size()) {
        if (p < pat.size() && pat[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pat.size() && pat[p] == '?') {
            p++;
            n += char_length(name, n);
        } else if (p < pat.size() && lower_ascii(pat[p]) == lower_ascii(name[n])) {
            p++;
            n++;
        } else if (star != std::string_view::npos) {
            resume += char_length(name, resume); // let the '*' take one more character
            p = star + 1;
            n = resume;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*')
        p++;
    return p == pat.size();
}

static void start_search(const std::string &pattern)
{
    matches.clear();
    next_match = 0;
    if (is_ordinary_file(pattern)) { // an exact name is that file alone
        matches.push_back(pattern);
        return;
    }
    std::size_t dirlen = dir_part_length(pattern);
    std::string dir = pattern.substr(0, dirlen);
    std::string_view last = std::string_view(pattern).substr(dirlen);
    if (last.empty() || !list_matches(dir, last, matches))
        matches.clear();
    std::sort(matches.begin(), matches.end());
    for (auto &m : matches)
        m.insert(0, dir);
}

const char *filenames(int init, const char *wname)
{
    if (init)
        start_search(wname ? wname : "");
    if (next_match >= matches.size()) {
        matches.clear();
        next_match = 0;
        return nullptr;
    }
    name = std::move(matches[next_match++]);
    return name.c_str();
}

std::string &extension(std::string &name, std::string_view ext)
{
    std::size_t cut = name.find_first_of(". \t\r\n");
    if (cut != std::string::npos)
        name.erase(cut);
    name.append(ext);
    return name;
}
