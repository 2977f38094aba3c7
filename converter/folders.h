// The folders a run works in. Each is known by its own identity, however
// its path was typed; its path is looked up again whenever a file is
// reached through it, so that a folder swapped in meanwhile is never taken
// for the one that was there. Only a few handles stay open at a time. A
// folder is reached one component at a time where its path is longer than
// the system takes at once, and links are followed by hand, so that no
// path of a whole folder ever decides anything.
#ifndef FOLDERS_H
#define FOLDERS_H

#include <cstdint>
#include <string>

#include "fileio.h"
#include "filename.h"

#include <map>
#include <memory>
#include <set>

struct Folders;

struct RunFolder {
    FileId id = {};         // the folder's identity
    std::string path;       // how it is opened again
    std::string shown;      // how the names in it are shown: as typed, "" or ending in a separator
    folderhandle dir = -1;  // open, or -1 (closed to make room)
    std::uint64_t used = 0; // when it was last asked for
    bool kept = false;      // a journal of this run lives in it: never closed to make room
    Folders *of = nullptr;  // the run's folders, among which it makes room
};

// The folders of one run. A RunFolder lives as long as its Folders: a
// pointer to one stays good for the whole run, and the handles still open
// are closed when the run's folders go.
struct Folders {
    std::map<FileId, std::unique_ptr<RunFolder>> by_id; // every folder met, by its identity
    std::set<std::string> typed; // the folders as typed reached so far
    std::uint64_t ticks = 0;     // the clock of RunFolder::used
    Folders() = default;
    Folders(const Folders &) = delete;
    Folders &operator=(const Folders &) = delete;
    ~Folders();
};

// The folder of the file that m reaches now and the file's name in it:
// its folders as typed looked up again (a folder put in place of one at
// the same path is the one taken, never a handle held from before), links
// followed where m may follow them; null if it cannot be reached. *moved,
// if asked, tells whether its folder as typed was reached before in this
// run and no longer opens (renamed or removed since).
RunFolder *match_folder(Folders &run, const Match &m, std::string *name, bool *moved = nullptr);

// Whether name in f is the file id itself, no link: the folder still
// holds the file that was opened (one look at the name, through f's handle).
bool holds_file(RunFolder *f, const std::string &name, const FileId &id);

// The folder's handle, opened again if it was closed to make room (and it
// is still the same folder); -1 if it cannot be had.
folderhandle folder_handle(RunFolder *f);

// While kept, f's handle stays open (a batch's journal lives in it while
// the next batch looks at other folders).
void keep_folder(RunFolder *f, bool kept);

#endif
