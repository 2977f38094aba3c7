#include "fileloop.h"

#include <cassert>

#include "batch.h"
#include "console.h"
#include "fileio.h"
#include "output.h"
#include "run.h"
#include "status.h"

FileOutcome handle_match(Run &run, const Match &m)
{
    assert(fileops_missing(*fileops) == nullptr);
    return turn_alone(run, m);
}

FileOutcome handle_matches(Run &run, const std::vector<Match> &ms)
{
    assert(fileops_missing(*fileops) == nullptr);
    FileOutcome worst = FileOutcome::done;
    status_matched(run.status, ms);
    for (std::size_t i = 0; i < ms.size();) {
        FileOutcome o = FileOutcome::done;
        if (output_behind()) { // a terminal far behind: every file whole, then it is waited for
            if (end_batches(run))
                worst = FileOutcome::failed;
            output_catch_up();
        }
        if (!run.switches.yes || console_keywaiting()) { // a question or an abort test waits for the user
            if (end_batches(run))
                worst = FileOutcome::failed;
            status_working(run.status, false);
            o = turn_alone(run, ms[i++]);
        } else {
            status_working(run.status, true);
            bool failed = false;
            i = run_batch_from(run, ms, i, &failed);
            if (failed)
                o = FileOutcome::failed;
        }
        if (o == FileOutcome::aborted)
            return o;
        if (o == FileOutcome::failed)
            worst = o;
    }
    if (end_batches(run)) // the last batch's wait for the disk, with the line
        worst = FileOutcome::failed;
    status_working(run.status, false);
    return worst;
}
