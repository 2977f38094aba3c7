// One whole run from its command line (command.h): the Run made, each
// pattern's entries converted or listed (or the undo's files converted
// back), the record and the account ended, the exit status.
#include "command.h"

#include <vector>

#include "cpus.h"
#include "fileloop.h"
#include "filename.h"
#include "messages.h"
#include "output.h"
#include "pool.h"
#include "shard.h"

void run_settle(Run &run)
{
    const PRMS &sw = run.switches;
    run.mode = sw.list ? Mode::survey : Mode::convert;
    run.direction = sw._2s2offset ? Direction::to_offset : sw.offset22s ? Direction::to_2s : Direction::either;
    // Shown by --list on a terminal, recorded by any run that keeps a record.
    run.count = sw.check && (run.record.active || (run.mode == Mode::survey && output_to_terminal()));
    run.census.undo = run.undo.active;
}

void process_start()
{
    reserve_open_files(batch_open_files());
    search_share(pool_run); // a large folder's files are looked up on the pool
}

// Every entry of one search (or of the undo), as the run was asked;
// false once the user has chosen to abort.
static bool handle_all(Run &run, std::vector<Match> matches, int *status)
{
    const PRMS &sw = run.switches;
    if (sw.shards) {
        std::vector<Match> mine;
        for (Match &m : matches)
            if (in_shard(m, sw.shard, sw.shards))
                mine.push_back(std::move(m));
        matches.swap(mine);
    }
    FileOutcome outcome = run.mode == Mode::survey ? survey_matches(run, matches) : handle_matches(run, matches);
    if (outcome == FileOutcome::aborted) {
        run.stopped = true;
        *status = 1;
        return false;
    }
    if (outcome == FileOutcome::failed)
        *status = 2;
    return true;
}

// The record, once the command line is read, and the run's options; false,
// said, if the record cannot be had.
static bool open_record(Run &run, const Command &c, int argc, char **argv)
{
    if (c.log_name && !runlog_open(run.record, c.log_name, argc, argv)) {
        say(MSG_CANNOT_OPEN_LOG, printable(c.log_name).c_str());
        return false;
    }
    run_settle(run);
    bool list = run.mode == Mode::survey;
    account_start(run.account, list, run.switches.check, run.direction == Direction::either && !run.undo.active);
    status_start(run.status, run.switches.yes && !list);
    return true;
}

// The undo: the logged files converted back, as a -y run over them.
static int run_undo(Run &run, const Command &c, int argc, char **argv)
{
    std::vector<Match> matches;
    UndoStart start = undo_begin(run.undo, c.undo_name, &matches);
    if (start == UndoStart::cannot_open) {
        say(MSG_CANNOT_OPEN_LOG, printable(c.undo_name).c_str());
        return 1;
    }
    if (start == UndoStart::not_a_log || start == UndoStart::others) {
        say(MSG_NOT_A_LOG, printable(c.undo_name).c_str());
        if (start == UndoStart::others)
            say(MSG_LOG_OTHERS, printable(c.undo_name).c_str());
        return 2;
    }
    if (!open_record(run, c, argc, argv))
        return 1;
    int status = 0;
    if (handle_all(run, matches, &status) && run.mode == Mode::convert)
        census_finish(run.census); // the journals held back until the undo's end
    return status;
}

// The whole run but its end; returns the exit status.
static int run_all(Run &run, int argc, char **argv)
{
    say(MSG_BANNER1);
    say(MSG_BANNER2);
    Command c;
    int ended = read_command(argc, argv, &c);
    if (ended >= 0)
        return ended;
    run.switches = c.switches;
    if (c.undo_name) {
        pool_set_threads(default_jobs());
        return run_undo(run, c, argc, argv);
    }
    if (run.switches.jobs == 0)
        run.switches.jobs = default_jobs();
    pool_set_threads(run.switches.jobs);
    if (!open_record(run, c, argc, argv))
        return 1;
    int status = 0;
    for (std::size_t i = 0; i < c.patterns.size() && handle_all(run, find_matches(c.patterns[i]), &status); i++) {
    }
    return status;
}

int run_command(int argc, char **argv, std::string *captured)
{
    Run run;
    run.capture = captured;
    output_to(captured);
    int status = run_all(run, argc, argv);
    // A file whose samples do not fit its header's coding (--check) makes
    // the status 3 where nothing else made it 1 or 2.
    if (status == 0 && account_at_odds(run.account) > 0)
        status = 3;
    if (!runlog_end(run.record, status) && (status == 0 || status == 3))
        status = 2;
    status_end(run.status);
    account_end(run.account, run.stopped);
    status = output_finish(status);
    output_to(nullptr);
    return status;
}
