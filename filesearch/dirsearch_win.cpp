#include "dirsearch.h"

#include <windows.h>

#include "filename.h"
#include "widechar_win.h"

// Ordinary files only: read-only and archive files count; hidden and system
// files, directories and devices do not.
static const DWORD not_ordinary =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DEVICE;

static bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Up to the last '\' or '/', or else a drive prefix such as "A:".
std::size_t dir_part_length(std::string_view pattern)
{
    std::size_t sep = pattern.find_last_of("\\/");
    if (sep != std::string_view::npos)
        return sep + 1;
    if (pattern.size() >= 2 && pattern[1] == ':' && is_ascii_letter(pattern[0]))
        return 2;
    return 0;
}

class FindHandle {
public:
    explicit FindHandle(HANDLE h) : h_(h) {}
    ~FindHandle()
    {
        if (h_ != INVALID_HANDLE_VALUE)
            FindClose(h_);
    }
    FindHandle(const FindHandle &) = delete;
    FindHandle &operator=(const FindHandle &) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_;
};

// What the entry leads to: a link is followed to its target, which must be
// an ordinary file on a disk (this also keeps out device names).
static bool target_is_ordinary(const std::wstring &path)
{
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
              !(info.dwFileAttributes & not_ordinary);
    CloseHandle(h);
    return ok;
}

static bool entry_is_ordinary(const std::wstring &wdir, const WIN32_FIND_DATAW &fd)
{
    if (fd.dwFileAttributes & not_ordinary)
        return false;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return target_is_ordinary(wdir + fd.cFileName);
    return true;
}

// True only if the last part of path is the stored name of an ordinary file,
// byte for byte. A name that differs from the stored one in case (the file
// system would accept it) or that only an 8.3 short name matches is left to
// the wildcard rule, which then reports the name as stored: so an exact name
// means here what it means on a case-sensitive system.
bool is_ordinary_file(const std::string &path)
{
    std::size_t dirlen = dir_part_length(path);
    std::string_view last = std::string_view(path).substr(dirlen);
    if (last.empty() || last.find_first_of("*?<>\"") != std::string_view::npos)
        return false; // wildcards of the system's search are never part of a name
    std::wstring wpath = to_wide(path);
    if (wpath.empty())
        return false;
    WIN32_FIND_DATAW fd;
    FindHandle find(FindFirstFileExW(wpath.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                     nullptr, 0));
    if (!find.valid() || to_utf8(fd.cFileName) != last || (fd.dwFileAttributes & not_ordinary))
        return false;
    return target_is_ordinary(wpath);
}

// The whole directory is listed and every name matched by namematch, as on
// POSIX: a pattern handed to the system's search would also match 8.3 short
// names ("*.adf" finding run1.adf_old through RUN1~1.ADF) and follow the
// system's own wildcard rules.
bool list_matches(const std::string &dir, std::string_view pattern,
                  std::vector<std::string> &names)
{
    std::wstring wdir = to_wide(dir);
    if (wdir.empty() != dir.empty())
        return false;
    WIN32_FIND_DATAW fd;
    FindHandle find(FindFirstFileExW((wdir + L"*").c_str(), FindExInfoBasic, &fd,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (!find.valid())
        return GetLastError() == ERROR_FILE_NOT_FOUND; // an empty root directory
    bool dot_ok = !pattern.empty() && pattern[0] == '.';
    do {
        std::string name = to_utf8(fd.cFileName);
        if (name.empty() || (name[0] == '.' && !dot_ok))
            continue;
        if (namematch(pattern, name) && entry_is_ordinary(wdir, fd))
            names.push_back(std::move(name));
    } while (FindNextFileW(find.get(), &fd));
    return GetLastError() == ERROR_NO_MORE_FILES;
}
