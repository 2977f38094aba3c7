#include "fileloop.h"

#include "batch.h"
#include "console.h"

FileOutcome handle_match(const Match &m) { return turn_alone(m); }

FileOutcome handle_matches(const std::vector<Match> &ms)
{
    FileOutcome worst = FileOutcome::done;
    for (std::size_t i = 0; i < ms.size();) {
        FileOutcome o = FileOutcome::done;
        if (!prms.yes || console_keywaiting()) { // a question or an abort test waits for the user
            if (end_batches())
                worst = FileOutcome::failed;
            o = turn_alone(ms[i++]);
        } else {
            bool failed = false;
            i = run_batch_from(ms, i, &failed);
            if (failed)
                o = FileOutcome::failed;
        }
        if (o == FileOutcome::aborted)
            return o;
        if (o == FileOutcome::failed)
            worst = o;
    }
    if (end_batches())
        worst = FileOutcome::failed;
    return worst;
}
