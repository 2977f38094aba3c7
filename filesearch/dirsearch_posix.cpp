/*
 * Answers the file-name search's questions about paths and folders with POSIX calls. A search cuts
 * the pattern with dir_part_length, reads a folder through list_folder, then passes matching files
 * to look_up, while link_rule decides on links met by wildcards. Folder strings are empty or end
 * in their separator, so a name is simply appended. No state is kept between calls.
 */
#include "dirsearch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::size_t dir_part_length(std::string_view pattern)
{
    // For "a/b*.adf" the slash is at 1 and the result 2, which leaves "a/" and "b*.adf".
    std::size_t slash = pattern.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
}

bool is_separator(char c) { return c == '/'; }

bool is_plain_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

static char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool letters_match(std::string_view pat, std::size_t p, std::string_view name, std::size_t n,
                   std::size_t *pat_len, std::size_t *name_len)
{
    *pat_len = *name_len = 1;
    return lower_ascii(pat[p]) == lower_ascii(name[n]);
}

static const char *as_folder(const std::string &dir) { return dir.empty() ? "." : dir.c_str(); }

// d_type saves a stat for most entries; unknown types are looked up.
static EntryType entry_type(const std::string &dir, const struct dirent *e)
{
#ifdef _DIRENT_HAVE_D_TYPE
    switch (e->d_type) {
    case DT_REG:
        return EntryType::file;
    case DT_DIR:
        return EntryType::folder;
    case DT_LNK:
        return EntryType::link;
    case DT_UNKNOWN:
        break;
    default:
        return EntryType::other;
    }
#endif
    struct stat st;
    // An entry removed since readdir returned it becomes missing, which the search passes over.
    if (lstat((dir + e->d_name).c_str(), &st) != 0)
        return EntryType::missing;
    if (S_ISREG(st.st_mode))
        return EntryType::file;
    if (S_ISDIR(st.st_mode))
        return EntryType::folder;
    return S_ISLNK(st.st_mode) ? EntryType::link : EntryType::other;
}

ListStatus list_folder(const std::string &dir, std::vector<DirEntry> &entries)
{
    DIR *d = opendir(as_folder(dir));
    if (!d)
        return errno == ENOENT || errno == ENOTDIR ? ListStatus::missing : ListStatus::unsearchable;
    for (;;) {
        // readdir returns null both at the end and on an error, and the lstat in entry_type may
        // have left errno set, so it is cleared before each read.
        errno = 0;
        const struct dirent *e = readdir(d);
        if (!e)
            break;
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        entries.push_back(DirEntry{name, entry_type(dir, e), false});
    }
    // Taken before closedir, which may change errno.
    bool read_all = errno == 0;
    closedir(d);
    return read_all ? ListStatus::listed : ListStatus::unsearchable;
}

Lookup look_up(const std::string &path, bool follow, FileId *id, std::int64_t *size)
{
    struct stat st;
    // On failure *id and *size stay untouched; with follow, a dangling link counts as missing.
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0)
        return errno == EACCES ? Lookup::denied : Lookup::missing;
    id->volume = static_cast<std::uint64_t>(st.st_dev);
    id->index = static_cast<std::uint64_t>(st.st_ino);
    if (S_ISREG(st.st_mode) && size)
        *size = static_cast<std::int64_t>(st.st_size);
    if (S_ISREG(st.st_mode))
        return Lookup::file;
    if (S_ISDIR(st.st_mode))
        return Lookup::folder;
    return S_ISLNK(st.st_mode) ? Lookup::link : Lookup::other;
}

bool entry_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The rule Linux applies to links in sticky folders, here in every folder.
LinkRule link_rule(const std::string &dir, const std::string &name)
{
    struct stat link, folder;
    // lstat gives the owner of the link itself, not of its target; if either call fails, the link
    // is refused.
    if (lstat((dir + name).c_str(), &link) != 0 || stat(as_folder(dir), &folder) != 0)
        return LinkRule::refuse;
    bool trusted = link.st_uid == geteuid() || link.st_uid == folder.st_uid;
    return trusted ? LinkRule::follow : LinkRule::refuse;
}
// The extern declaration in dirsearch.h gives this const external linkage.
const bool names_ignore_case = false;
