#include "folders.h"

#include <map>
#include <memory>
#include <set>

#include "convert.h"
#include "dirsearch.h"

constexpr std::size_t open_folders_max = 8; // a tree of many folders keeps few handles

static void make_room(Folders &run)
{
    std::size_t open = 0;
    RunFolder *oldest = nullptr;
    for (auto &f : run.by_id)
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
static RunFolder *adopt(Folders &run, folderhandle d, const std::string &path, const std::string &shown)
{
    FileId id;
    if (!fileops->folder_id(d, &id)) {
        fileops->close_folder(d);
        return nullptr;
    }
    std::unique_ptr<RunFolder> &f = run.by_id[id];
    if (f && f->dir >= 0) {
        fileops->close_folder(d);
    } else {
        if (!f) {
            f.reset(new RunFolder);
            f->id = id, f->path = path, f->shown = shown, f->of = &run;
        }
        make_room(run);
        f->dir = d;
    }
    f->used = ++run.ticks;
    return f.get();
}

folderhandle folder_handle(RunFolder *f)
{
    if (f->dir < 0) {
        folderhandle d;
        FileId id;
        make_room(*f->of);
        if (!fileops->open_folder(f->path.c_str(), &d))
            return -1;
        if (!fileops->folder_id(d, &id) || !(id == f->id)) { // renamed or swapped since
            fileops->close_folder(d);
            return -1;
        }
        f->dir = d;
    }
    f->used = ++f->of->ticks;
    return f->dir;
}

// A folder as typed ("" for the working folder), looked up again at each
// call: its path, not a handle held from before, says which folder it is
// now, and the run's folder of that identity is the one taken (opened if
// it is not open). *moved if it was reached before in this run and no
// longer opens.
static RunFolder *typed_folder(Folders &run, const std::string &as_typed, bool *moved)
{
    std::string path = as_typed.empty() ? "." : as_typed;
    if (!as_typed.empty() && as_typed.back() == ':') // a drive's working folder
        path += ".";
    FileId id;
    if (fileops->path_folder_id(path.c_str(), &id)) {
        auto it = run.by_id.find(id);
        if (it != run.by_id.end() && it->second->dir >= 0) { // held open already
            run.typed.insert(as_typed);
            it->second->used = ++run.ticks;
            return it->second.get();
        }
    }
    folderhandle d;
    if (!fileops->open_folder(path.c_str(), &d)) {
        *moved = run.typed.count(as_typed) != 0;
        return nullptr;
    }
    RunFolder *f = adopt(run, d, path, as_typed);
    if (f)
        run.typed.insert(as_typed);
    return f;
}

RunFolder *match_folder(Folders &run, const Match &m, std::string *name, bool *moved)
{
    std::size_t cut = dir_part_length(m.path);
    bool gone = false;
    RunFolder *f = typed_folder(run, m.path.substr(0, cut), &gone);
    if (moved)
        *moved = gone;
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
    return adopt(run, to, absolute ? to_path : f->path + "/" + to_path, absolute ? to_path : f->shown + to_path);
}

bool holds_file(RunFolder *f, const std::string &name, const FileId &id)
{
    folderhandle d = folder_handle(f);
    EntryInfo e;
    return d >= 0 && fileops->stat_at(d, name.c_str(), &e) && e.regular && e.id == id;
}

void keep_folder(RunFolder *f, bool kept) { f->kept = kept; }

Folders::~Folders()
{
    for (auto &f : by_id)
        if (f.second->dir >= 0)
            fileops->close_folder(f.second->dir);
}
