// The times a file gets back (--keep-time, an undo, and the record's time
// before), and the undo's hash of its content.
#include "turn.h"

#include "content.h"
#include "flushes.h"
#include "messages.h"
#include "output.h"
#include "run.h"
#include "undo.h"

bool take_time(Run &run, Turn &t, std::string *said)
{
    t.times = FileTimes();
    bool undo = run.undo.active && undo_time(run.undo, *t.m, &t.times.after);
    bool keep_time = run.switches.keep_time;
    if (!undo && !keep_time && !run.record.active)
        return true; // nothing asks for it
    EntryReport &r = t.rep;
    r.before_known = fileops->mtime(t.f.handle, &r.mtime_before);
    t.times.before = r.mtime_before;
    if (!undo)
        t.times.after = r.mtime_before;
    // Whether the time can be set again, tried by setting it as it is.
    t.times.kept = (undo || keep_time) && r.before_known &&
                   fileops->set_mtime(t.f.handle, r.mtime_before, false);
    if (t.times.kept || undo || !keep_time)
        return true; // an undo that cannot set it leaves the undo's time
    if (said)
        note(*said, MSG_TIME_NOT_KEPT, t.shown.c_str());
    else
        say(MSG_TIME_NOT_KEPT, t.shown.c_str());
    t.outcome = FileOutcome::failed;
    return false;
}

void journal_input(Run &run, Turn &t, JournalInput *in)
{
    std::uint64_t hash;
    in->times = t.times;
    in->groups = run.undo.active && undo_hash(run.undo, *t.m, &hash) ? &t.groups : nullptr;
}

bool content_as_logged(Run &run, Turn &t, std::string *said)
{
    std::uint64_t want, now;
    if (!run.undo.active || !undo_hash(run.undo, *t.m, &want))
        return true;
    if (content_hash(t.f.handle, t.f.size, t.adh.lenpnt, t.groups, &now) && now == want)
        return true;
    if (said)
        note(*said, MSG_CHANGED_SINCE, t.shown.c_str());
    else
        say(MSG_CHANGED_SINCE, t.shown.c_str());
    t.outcome = FileOutcome::failed;
    return false;
}

bool give_time(Turn &t, bool converted, bool durable)
{
    return !t.times.kept || fileops->set_mtime(t.f.handle, converted ? t.times.after : t.times.before, durable);
}

bool times_given(const std::vector<Turn *> &files)
{
    std::vector<ToFlush> timed;
    bool all = true; // a time that could not be set keeps the journal, for the next run to set it
    for (Turn *t : files) {
        if (!t->times.kept)
            continue;
        if (give_time(*t, true, false))
            timed.push_back({t->f.handle, t->f.id, true, t->times.after});
        else
            all = false;
    }
    for (char ok : flush_together(timed))
        all = ok && all;
    return all;
}
