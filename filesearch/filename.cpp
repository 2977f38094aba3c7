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
    std::size_t plen, nlen; // bytes of the letters compared
    while (n < name.size()) {
        if (p < pat.size() && pat[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pat.size() && pat[p] == '?') {
            p++;
            n += char_length(name, n);
        } else if (p < pat.size() && letters_match(pat, p, name, n, &plen, &nlen)) {
            p += plen;
            n += nlen;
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

static bool has_wildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

namespace {

// One component of a pattern, and the separators typed after it.
struct Component {
    std::string text;
    std::string sep;
};

// What one search collects.
struct Walk {
    std::vector<Component> comps;
    std::vector<Match> found;
};

// The files of one folder to look up, and what each look-up found.
struct FileLookups {
    const std::string *dir;
    std::vector<const DirEntry *> entries;
    std::vector<Lookup> found;
    std::vector<FileId> ids;
    std::vector<std::int64_t> sizes;
};

} // namespace

// A folder as the user typed it, for messages: without its trailing separators
// (the root keeps its own), "." for the current folder.
static std::string folder_as_typed(const std::string &dir)
{
    std::size_t n = dir.size();
    while (n > 1 && is_separator(dir[n - 1]) && !is_separator(dir[n - 2]))
        n--;
    return n == 0 ? std::string(".") : dir.substr(0, n);
}

static void add(Walk &w, std::string path, std::string rel, MatchKind kind, FileId id = {},
                bool follow = false, std::int64_t size = 0)
{
    w.found.push_back(Match{std::move(path), kind, id, follow, std::move(rel), size});
}

// rel with one more component, '/' between them whatever was typed.
static std::string below(const std::string &rel, const std::string &name)
{
    return rel.empty() ? name : rel + '/' + name;
}

// An entry a component matched may be considered at all. A wildcard passes
// over entries the platform hides; a component without one (the last one,
// typed in another case than the name's) still takes them.
static bool wildcard_may_match(const std::string &comp, const DirEntry &e)
{
    const std::string &name = e.name;
    if (name == "." || name == ".." || is_journal_name(name) || (e.hidden && has_wildcard(comp)))
        return false;
    if (name[0] == '.' && comp[0] != '.')
        return false;
    return namematch(comp, name);
}

// A link met through a wildcard: followed only if trusted, and only to what
// the position wants (a file last, a folder on the way).
static Lookup through_link(Walk &w, const std::string &dir, const std::string &rel,
                           const std::string &name, Lookup wanted, FileId *id, std::int64_t *size = nullptr)
{
    std::string path = dir + name;
    Lookup target = look_up(path, true, id, size);
    if (target != wanted)
        return Lookup::missing;
    LinkRule rule = link_rule(dir, name);
    if (rule == LinkRule::refuse)
        add(w, path, below(rel, name), MatchKind::foreign_link);
    return rule == LinkRule::follow ? target : Lookup::missing;
}

static void walk(Walk &w, std::size_t i, const std::string &dir, const std::string &rel);

// How the look-ups of a folder's files are shared out (in turn by default).
static SearchShare share = nullptr;

void search_share(SearchShare run) { share = run; }

static void look_up_task(void *ctx, std::size_t i, int)
{
    FileLookups &f = *static_cast<FileLookups *>(ctx);
    f.found[i] = look_up(*f.dir + f.entries[i]->name, false, &f.ids[i], &f.sizes[i]);
}

// A folder with fewer files than this looks them up on the search's thread.
constexpr std::size_t shared_lookups = 64;

// The last component: ordinary files, and links to them that may be followed.
static void match_files(Walk &w, const std::vector<DirEntry> &entries, const std::string &dir,
                        const std::string &rel)
{
    const std::string &comp = w.comps.back().text;
    FileLookups files{&dir, {}, {}, {}, {}};
    for (const DirEntry &e : entries) {
        if (!wildcard_may_match(comp, e))
            continue;
        FileId id{};
        std::int64_t size = 0;
        if (e.type == EntryType::link) {
            if (through_link(w, dir, rel, e.name, Lookup::file, &id, &size) == Lookup::file)
                add(w, dir + e.name, below(rel, e.name), MatchKind::file, id, true, size);
        } else if (e.type == EntryType::file) {
            files.entries.push_back(&e);
        }
    }
    std::size_t n = files.entries.size();
    files.found.assign(n, Lookup::missing);
    files.ids.assign(n, FileId{});
    files.sizes.assign(n, 0);
    if (share && n >= shared_lookups)
        share(n, look_up_task, &files);
    else
        for (std::size_t i = 0; i < n; i++)
            look_up_task(&files, i, 0);
    for (std::size_t i = 0; i < n; i++) {
        const std::string &name = files.entries[i]->name;
        if (files.found[i] == Lookup::file)
            add(w, dir + name, below(rel, name), MatchKind::file, files.ids[i], false, files.sizes[i]);
        else if (files.found[i] == Lookup::denied)
            add(w, folder_as_typed(dir), rel, MatchKind::unsearchable);
    }
}

// A folder component with a wildcard, or "**" (folders at any depth, never
// a dot-folder and never through a link, so that nothing is listed twice).
static void match_folders(Walk &w, std::size_t i, const std::vector<DirEntry> &entries,
                          const std::string &dir, const std::string &rel)
{
    const Component &c = w.comps[i];
    bool any_depth = c.text == "**";
    for (const DirEntry &e : entries) {
        if (any_depth ? (e.name[0] == '.' || e.hidden || is_journal_name(e.name)) : !wildcard_may_match(c.text, e))
            continue;
        FileId id{};
        bool folder = e.type == EntryType::folder ||
                      (e.type == EntryType::link && !any_depth &&
                       through_link(w, dir, rel, e.name, Lookup::folder, &id) == Lookup::folder);
        if (folder)
            walk(w, any_depth ? i : i + 1, dir + e.name + c.sep, below(rel, e.name));
    }
}

// dir: the folder reached, as typed and found; rel: its part below the
// pattern's folders taken as typed, with '/' between the components.
static void walk(Walk &w, std::size_t i, const std::string &dir, const std::string &rel)
{
    const Component &c = w.comps[i];
    bool last = i + 1 == w.comps.size();
    if (!last && !has_wildcard(c.text)) { // taken as typed
        walk(w, i + 1, dir + c.text + c.sep, below(rel, c.text));
        return;
    }
    if (c.text == "**" && !last)
        walk(w, i + 1, dir, rel); // zero folders
    std::vector<DirEntry> entries;
    ListStatus status = list_folder(dir, entries);
    if (status == ListStatus::unsearchable)
        add(w, folder_as_typed(dir), rel, MatchKind::unsearchable);
    if (status != ListStatus::listed)
        return;
    if (last)
        match_files(w, entries, dir, rel);
    else
        match_folders(w, i, entries, dir, rel);
}

// Splits what follows the folders taken as typed into components.
static std::vector<Component> components(std::string_view rest)
{
    std::vector<Component> comps;
    std::size_t at = 0;
    while (at < rest.size()) {
        std::size_t end = at;
        while (end < rest.size() && !is_separator(rest[end]))
            end++;
        std::size_t sep_end = end;
        while (sep_end < rest.size() && is_separator(rest[sep_end]))
            sep_end++;
        comps.push_back({std::string(rest.substr(at, end - at)), std::string(rest.substr(end, sep_end - end))});
        at = sep_end;
    }
    return comps;
}

// An entry named exactly: that entry alone, following links. base: the
// length of the pattern's folders taken as typed.
static Match exact(const std::string &path, std::size_t base)
{
    FileId id{};
    std::int64_t size = 0;
    Lookup l = look_up(path, true, &id, &size);
    std::string rel;
    for (const Component &c : components(std::string_view(path).substr(base)))
        rel = below(rel, c.text);
    return Match{path, l == Lookup::file ? MatchKind::file : MatchKind::not_regular, id, true, rel, size};
}

std::vector<Match> find_matches(const std::string &pattern)
{
    // The folders before the first component with a wildcard are taken as
    // typed; so is a pattern without one, whose last component still
    // matches letters in either case.
    std::size_t wild = pattern.find_first_of("*?");
    std::size_t upto = pattern.size();
    for (std::size_t k = wild; k < pattern.size(); k++)
        if (is_separator(pattern[k])) {
            upto = k;
            break;
        }
    std::size_t base = dir_part_length(std::string_view(pattern).substr(0, upto));
    if (!pattern.empty() && entry_exists(pattern))
        return {exact(pattern, base)};
    Walk w;
    w.comps = components(std::string_view(pattern).substr(base));
    if (!w.comps.empty() && !w.comps.back().sep.empty())
        w.comps.clear(); // a pattern that ends in a separator names a folder
    if (!w.comps.empty())
        walk(w, 0, pattern.substr(0, base), "");
    std::sort(w.found.begin(), w.found.end(), [](const Match &a, const Match &b) {
        return a.path != b.path ? a.path < b.path : a.kind < b.kind;
    });
    auto same = [](const Match &a, const Match &b) { return a.path == b.path && a.kind == b.kind; };
    w.found.erase(std::unique(w.found.begin(), w.found.end(), same), w.found.end());
    if (w.found.empty())
        w.found.push_back(Match{pattern, MatchKind::none, {}, false, ""});
    return w.found;
}

const char *filenames(int init, const char *wname)
{
    if (init) {
        matches.clear();
        next_match = 0;
        for (Match &m : find_matches(wname ? wname : ""))
            if (m.kind == MatchKind::file)
                matches.push_back(std::move(m.path));
    }
    if (next_match >= matches.size()) {
        matches.clear();
        next_match = 0;
        return nullptr;
    }
    name = std::move(matches[next_match++]);
    return name.c_str();
}

bool is_journal_name(std::string_view path)
{
    std::string_view last = path.substr(dir_part_length(path));
    std::string_view prefix = journal_prefix;
    auto same = [](char a, char b) { return a == b || (names_ignore_case && lower_ascii(a) == b); };
    std::size_t n = prefix.size() + 16;
    if (last.size() != n && !(last.size() == n + 4 && std::equal(last.end() - 4, last.end(), ".tmp", same)))
        return false;
    if (!std::equal(prefix.begin(), prefix.end(), last.begin(), same))
        return false;
    for (std::size_t i = prefix.size(); i < n; i++) {
        char c = names_ignore_case ? lower_ascii(last[i]) : last[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::string &extension(std::string &name, std::string_view ext)
{
    std::size_t cut = name.find_first_of(". \t\r\n");
    if (cut != std::string::npos)
        name.erase(cut);
    name.append(ext);
    return name;
}

// Bytes of the valid UTF-8 sequence at s[i], or 0 if there is none.
static std::size_t utf8_length(std::string_view s, std::size_t i)
{
    auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned c = byte(0);
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF; // the range of the second byte
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    else
        return 0;
    if (byte(1) < lo || byte(1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; k++)
        if (!is_continuation(static_cast<unsigned char>(byte(k))))
            return 0; // byte() is 0 past the end, which is no continuation
    return n;
}

// The code point of the UTF-8 sequence of n bytes at s[i] (n from utf8_length).
static unsigned code_point(std::string_view s, std::size_t i, std::size_t n)
{
    unsigned c = static_cast<unsigned char>(s[i]);
    unsigned cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < n; k++)
        cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

// Control characters, and the format characters that reorder or hide the
// text around them (the marks and embeddings of bidirectional text).
static bool is_control(std::string_view s, std::size_t i, std::size_t n)
{
    unsigned cp = code_point(s, i, n);
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
           cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string printable(std::string_view path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size();) {
        std::size_t n = utf8_length(path, i);
        if (n > 0 && !is_control(path, i, n)) {
            out.append(path.substr(i, n));
            i += n;
            continue;
        }
        for (std::size_t k = 0; k < (n ? n : 1); k++, i++) {
            unsigned c = static_cast<unsigned char>(path[i]);
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
