#include "dirsearch.h"

#include <windows.h>

#include "widechar_win.h"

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

namespace {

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

} // namespace

bool is_separator(char c) { return c == '\\' || c == '/'; }

// CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$ and CONOUT$, without case,
// with or without an extension: Windows opens the device for any of them.
static bool is_device_name(std::string_view name)
{
    std::string stem(name.substr(0, name.find('.')));
    for (char &c : stem)
        c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    static const char *const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char *d : devices)
        if (stem == d)
            return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

bool is_plain_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\:\0", 4)) ==
           std::string_view::npos && name.back() != '.' && name.back() != ' ' && !is_device_name(name);
}

// Bytes of the UTF-8 character at s[i], by its first byte; 1 for a byte that
// cannot begin one.
static std::size_t utf8_char_length(std::string_view s, std::size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
    if (c >= 0xF5)
        n = 1;
    return i + n <= s.size() ? n : 1;
}

static char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// What NTFS and the system's own calls do with names: each UTF-16 unit
// through the system's upper-case table, then compared as numbers.
bool letters_match(std::string_view pat, std::size_t p, std::string_view name, std::size_t n,
                   std::size_t *pat_len, std::size_t *name_len)
{
    *pat_len = utf8_char_length(pat, p);
    *name_len = utf8_char_length(name, n);
    if (*pat_len == 1 && *name_len == 1)
        return upper_ascii(pat[p]) == upper_ascii(name[n]);
    std::wstring a = to_wide(pat.substr(p, *pat_len)), b = to_wide(name.substr(n, *name_len));
    if (a.empty() || b.empty()) { // not UTF-8: byte for byte
        *pat_len = *name_len = 1;
        return pat[p] == name[n];
    }
    return CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) == CSTR_EQUAL;
}

static const DWORD hidden = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

static EntryType type_of(DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return EntryType::link; // a symbolic link or a junction
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return EntryType::folder;
    return attributes & FILE_ATTRIBUTE_DEVICE ? EntryType::other : EntryType::file;
}

// The whole folder is listed and every name matched by namematch, as on
// POSIX: a pattern handed to the system's search would also match 8.3 short
// names ("*.adf" finding run1.adf_old through RUN1~1.ADF) and follow the
// system's own wildcard rules. Hidden and system entries are marked: a
// wildcard passes over them, a name without one still finds them.
ListStatus list_folder(const std::string &dir, std::vector<DirEntry> &entries)
{
    std::wstring wdir = to_wide(dir);
    if (wdir.empty() != dir.empty())
        return ListStatus::missing;
    WIN32_FIND_DATAW fd;
    FindHandle find(FindFirstFileExW((wdir + L"*").c_str(), FindExInfoBasic, &fd,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (!find.valid()) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND)
            return ListStatus::listed; // an empty root folder
        return e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME || e == ERROR_DIRECTORY
                   ? ListStatus::missing
                   : ListStatus::unsearchable;
    }
    do {
        std::string name = to_utf8(fd.cFileName);
        if (name.empty() || name == "." || name == "..")
            continue;
        bool passed_over = (fd.dwFileAttributes & hidden) != 0;
        entries.push_back(DirEntry{std::move(name), type_of(fd.dwFileAttributes), passed_over});
    } while (FindNextFileW(find.get(), &fd));
    return GetLastError() == ERROR_NO_MORE_FILES ? ListStatus::listed : ListStatus::unsearchable;
}

// Opened for its attributes only (no device is opened for reading or
// writing); a link is followed only when asked to.
Lookup look_up(const std::string &path, bool follow, FileId *id, std::int64_t *size)
{
    std::wstring wpath = to_wide(path);
    if (wpath.empty())
        return Lookup::missing;
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE h = CreateFileW(wpath.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_ACCESS_DENIED ? Lookup::denied : Lookup::missing;
    BY_HANDLE_FILE_INFORMATION info;
    Lookup l = Lookup::other;
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info)) {
        id->volume = info.dwVolumeSerialNumber;
        id->index = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        DWORD a = info.dwFileAttributes;
        if (a & FILE_ATTRIBUTE_REPARSE_POINT)
            l = Lookup::link;
        else if (a & FILE_ATTRIBUTE_DIRECTORY)
            l = Lookup::folder;
        else if (!(a & FILE_ATTRIBUTE_DEVICE))
            l = Lookup::file;
        if (l == Lookup::file && size)
            *size = std::int64_t((std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    }
    CloseHandle(h);
    return l;
}

// True only if the last part of path is the stored name of an entry, byte
// for byte, hidden and system entries too (only wildcards pass over them).
// A name that differs from the stored one in case (the file system would
// accept it) or that only an 8.3 short name matches is left to the wildcard
// rule, which then reports the name as stored: so an exact name means here
// what it means on a case-sensitive system.
bool entry_exists(const std::string &path)
{
    std::size_t dirlen = dir_part_length(path);
    std::string_view last = std::string_view(path).substr(dirlen);
    if (last.find_first_of("*?<>\"") != std::string_view::npos)
        return false; // wildcards of the system's search are never part of a name
    std::wstring wpath = to_wide(path);
    if (wpath.empty())
        return false;
    if (last.empty()) // a folder or a drive, named by its separator or its colon
        return GetFileAttributesW(wpath.c_str()) != INVALID_FILE_ATTRIBUTES;
    WIN32_FIND_DATAW fd;
    FindHandle find(FindFirstFileExW(wpath.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                     nullptr, 0));
    return find.valid() && to_utf8(fd.cFileName) == last;
}

// Links and junctions met through a wildcard are never followed here.
LinkRule link_rule(const std::string &, const std::string &) { return LinkRule::skip; }
const bool names_ignore_case = true;
