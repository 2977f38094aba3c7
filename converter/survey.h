// The survey (--list): what a run with the same switches would find in each
// file, and nothing changed, asked or locked.
#ifndef SURVEY_H
#define SURVEY_H

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "filename.h"
#include "judgment.h"

// Whether a journal could be made in a folder, and the room its file
// system has for one.
struct FolderRoom {
    bool writable = false; // a new file could be made there
    bool known = false;    // room is what the file system says
    std::int64_t room = 0;
};

// What one run's survey keeps from one entry to the next.
struct Listing {
    std::set<FileId> listed; // the files listed so far: each is said once
    // Whether a journal could be made in each folder met, and the room its
    // file system has for one, judged once; by the folder's identity.
    std::map<FileId, FolderRoom> rooms;
};

// Every entry of one pattern's search, said in its order; a file reached a
// second time in the run is passed over. Returns the worst outcome.
FileOutcome survey_matches(Run &run, const std::vector<Match> &ms);

#endif
