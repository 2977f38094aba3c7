// The survey (--list): what a run with the same switches would find in each
// file, and nothing changed, asked or locked.
#ifndef SURVEY_H
#define SURVEY_H

#include <vector>

#include "filename.h"
#include "turn.h"

// Every entry of one pattern's search, said in its order; a file reached a
// second time in the run is passed over. Returns the worst outcome.
FileOutcome survey_matches(const std::vector<Match> &ms);

#endif
