#include "dirsearch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "filename.h"

std::size_t dir_part_length(std::string_view pattern)
{
    std::size_t slash = pattern.rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
}

bool is_ordinary_file(const std::string &path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// d_type saves a stat for most entries; links and unknown types are followed.
static bool entry_is_ordinary(const std::string &dir, const struct dirent *e)
{
#ifdef _DIRENT_HAVE_D_TYPE
    if (e->d_type == DT_REG)
        return true;
    if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN)
        return false;
#endif
    return is_ordinary_file(dir + e->d_name);
}

bool list_matches(const std::string &dir, std::string_view pattern,
                  std::vector<std::string> &names)
{
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d)
        return false;
    bool dot_ok = !pattern.empty() && pattern[0] == '.';
    for (;;) {
        errno = 0;
        const struct dirent *e = readdir(d);
        if (!e)
            break;
        if (e->d_name[0] == '.' && !dot_ok)
            continue;
        if (namematch(pattern, e->d_name) && entry_is_ordinary(dir, e))
            names.emplace_back(e->d_name);
    }
    bool read_all = errno == 0;
    closedir(d);
    return read_all;
}
