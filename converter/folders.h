// The folders a run works in. Each is opened once and known by its own
// identity, however its path was typed; only a few handles stay open at a
// time. A folder is reached one component at a time where its path is
// longer than the system takes at once, and links are followed by hand,
// so that no path of a whole folder ever decides anything.
#ifndef FOLDERS_H
#define FOLDERS_H

#include <cstdint>
#include <string>

#include "fileio.h"
#include "filename.h"

struct RunFolder {
    FileId id = {};         // the folder's identity
    std::string path;       // how it is opened again
    std::string shown;      // how the names in it are shown: as typed, "" or ending in a separator
    folderhandle dir = -1;  // open, or -1 (closed to make room)
    std::uint64_t used = 0; // when it was last asked for
    bool kept = false;      // a journal of this run lives in it: never closed to make room
};

// The folder of the file that m reaches (links followed where m may follow
// them) and the file's name in it; null if it cannot be reached.
RunFolder *match_folder(const Match &m, std::string *name);

// The folder's handle, opened again if it was closed to make room (and it
// is still the same folder); -1 if it cannot be had.
folderhandle folder_handle(RunFolder *f);

// While kept, f's handle stays open (a batch's journal lives in it while
// the next batch looks at other folders).
void keep_folder(RunFolder *f, bool kept);

// Forgets every folder of the run (for a fresh run in-process).
void folders_forget();

#endif
