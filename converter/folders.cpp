#include "folders.h"

#include <map>
#include <memory>

#include "convert.h"
#include "dirsearch.h"

static std::map<FileId, std::unique_ptr<RunFolder>> folders; // by identity
static std::map<std::string, RunFolder *> typed;             // a folder as typed, resolved once
static std::uint64_t ticks;
constexpr std::size_t open_folders_max = 8; // a tree of many folders keeps few handles

static void make_room()
{
    std::size_t open = 0;
    RunFolder *oldest = nullptr;
    for (auto &f : folders)
        if (f.second->dir >= 0) {
            open++;
            if (!f.second->kept && (!oldest || f.second->used < oldest->used))
                oldest = f.second.get();
        }
    if (open >= open_folders_max && oldest) {
        fileops->close_folder(oldest->dir);
        oldest->dir = -1;
    }
}

// The run's folder for the handle d just opened (d becomes its handle, or
// is closed if the folder was known already).
static RunFolder *adopt(folderhandle d, const std::string &path, const std::string &shown)
{
    FileId id;
    if (!fileops->folder_id(d, &id)) {
        fileops->close_folder(d);
        return nullptr;
    }
    std::unique_ptr<RunFolder> &f = folders[id];
    if (f && f->dir >= 0) {
        fileops->close_folder(d);
    } else {
        if (!f) {
            f.reset(new RunFolder);
            f->id = id, f->path = path, f->shown = shown;
        }
        make_room();
        f->dir = d;
    }
    f->used = ++ticks;
    return f.get();
}

folderhandle folder_handle(RunFolder *f)
{
    if (f->dir < 0) {
        folderhandle d;
        FileId id;
        make_room();
        if (!fileops->open_folder(f->path.c_str(), &d))
            return -1;
        if (!fileops->folder_id(d, &id) || !(id == f->id)) { // renamed or swapped since
            fileops->close_folder(d);
            return -1;
        }
        f->dir = d;
    }
    f->used = ++ticks;
    return f->dir;
}

// A folder as typed ("" for the working folder), opened once.
static RunFolder *typed_folder(const std::string &as_typed)
{
    auto it = typed.find(as_typed);
    if (it != typed.end())
        return folder_handle(it->second) >= 0 ? it->second : nullptr;
    std::string path = as_typed.empty() ? "." : as_typed;
    if (!as_typed.empty() && as_typed.back() == ':') // a drive's working folder
        path += ".";
    folderhandle d;
    if (!fileops->open_folder(path.c_str(), &d))
        return nullptr;
    RunFolder *f = adopt(d, path, as_typed);
    if (f)
        typed[as_typed] = f;
    return f;
}

RunFolder *match_folder(const Match &m, std::string *name)
{
    std::size_t cut = dir_part_length(m.path);
    RunFolder *f = typed_folder(m.path.substr(0, cut));
    *name = m.path.substr(cut);
    if (!f || !m.follow)
        return f;
    folderhandle to;
    std::string to_name, to_path;
    if (!fileops->resolve_at(f->dir, *name, &to, &to_name, &to_path))
        return nullptr;
    if (to < 0) // no link: the file is f's
        return f;
    bool absolute = !to_path.empty() && is_separator(to_path[0]);
    *name = to_name;
    return adopt(to, absolute ? to_path : f->path + "/" + to_path, absolute ? to_path : f->shown + to_path);
}

void keep_folder(RunFolder *f, bool kept) { f->kept = kept; }

void folders_forget()
{
    for (auto &f : folders)
        if (f.second->dir >= 0)
            fileops->close_folder(f.second->dir);
    folders.clear();
    typed.clear();
}
