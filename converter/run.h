// One run of the program as a value: what it was asked, and everything it
// keeps while it goes. run_command (command.h) makes one for a command line
// and passes it by reference down the calls; each part is its module's own
// state, declared and explained in that module's header. A run's state
// lives nowhere else, so a process may run one run after another.
#ifndef RUN_H
#define RUN_H

#include <cstdint>
#include <string>

#include "account.h"
#include "batch.h"
#include "census.h"
#include "folders.h"
#include "journal.h"
#include "runlog.h"
#include "status.h"
#include "survey.h"
#include "turn.h"
#include "undo.h"

// The switches of the run, as its command line gave them.
struct PRMS {
    std::int16_t yes;        // -y: do not ask; offer an abort if a key is waiting
    std::int16_t offset22s;  // -o: only offset binary files, to 2s complement
    std::int16_t _2s2offset; // -2: only 2s complement files, to offset binary
    std::int16_t list;       // --list: say what each file is, change nothing
    // --jobs=N, else default_jobs() (cpus.h): the threads the worker pool
    // may use (pool_set_threads); 0 until the run has set it.
    int jobs = 0;
    // --shard=K/N: only the matches of shard K of N (shard.h); N 0 for all.
    std::uint32_t shard = 0, shards = 0;
    // --check: every sample word of each file judged is read and compared
    // with its header's coding (check.h).
    std::int16_t check = 0;
    // --keep-time: each converted file gets back its modification time.
    std::int16_t keep_time = 0;
};

// What a run does with the files it reaches.
enum class Mode {
    convert, // convert them, asking or with -y (an undo too)
    survey,  // --list: say what a converting run would do, change nothing
};

struct Run {
    PRMS switches = {};                  // as the command line gave them
    Mode mode = Mode::convert;           // what it does with each file (run_settle)
    Direction direction = Direction::either; // -2, -o, or either way (run_settle)
    bool count = false; // --check's histograms counted too: recorded, or shown by --list on a terminal (run_settle)
    Undo undo;          // --undo=: the files it converts back, as they must be found
    Record record;      // --log=: its record
    Account account;    // the counts it ends with on a terminal
    StatusLine status;  // the status line of a long run on a terminal
    JournalTags journals;         // the journals it began
    Folders folders;              // the folders it reached (before the census, which points into them)
    Census census{&journals};     // the journals of those folders, and the files it holds locked
    TurnState turns;    // the files it converted, the texts a batch carried over
    Listing listing;    // --list: the files listed, the room for journals in each folder
    BatchState batch;   // -y: the batch on its way to the disk, the looks taken ahead
    std::string *capture = nullptr; // where its output goes instead of standard output (null: there)
    bool stopped = false;           // the user chose to abort
};

// The run's options worked out from its switches, once the undo is read
// and the record open (or not): its mode, its direction, whether --check
// counts the histograms, and what the census is told of it.
void run_settle(Run &run);

#endif
