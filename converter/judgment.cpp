#include "judgment.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "census.h"
#include "look.h"
#include "messages.h"
#include "output.h"
#include "recovery.h"
#include "run.h"
#include "undo.h"

bool judged_already(Direction direction, const ADH &adh)
{
    return adh.bpack == 'N' && ((direction == Direction::to_2s && adh.ictln == coding_2s) ||
                                (direction == Direction::to_offset && adh.ictln == coding_offset));
}

bool header_judged(Judged stage)
{
    switch (stage) {
    case Judged::undo_stopped:
    case Judged::skipped:
    case Judged::bad_length:
    case Judged::already:
    case Judged::to_convert:
        return true;
    case Judged::no_file:
    case Judged::cannot_open:
    case Judged::seen:
    case Judged::in_use:
    case Judged::no_folder:
    case Judged::not_held:
    case Judged::recovery:
    case Judged::unread:
        break;
    }
    return false;
}

std::string spoken(const std::string &said, const std::vector<Aside> &asides)
{
    std::string all;
    std::size_t from = 0;
    for (const Aside &a : asides) {
        std::size_t at = std::max(from, std::min(a.at, said.size())); // in order, within said
        all.append(said, from, at - from);
        all += a.entry.text;
        from = at;
    }
    return all.append(said, from, std::string::npos);
}

namespace {

// The judgment stops at stage, text said of path (failed).
bool stop(Judgment &v, Judged stage, const char *text, const char *path)
{
    note(v.said, text, path);
    v.stage = stage;
    v.outcome = FileOutcome::failed;
    return false;
}

// An entry that is no file to open (none found, a folder, a foreign link,
// a journal ...) said; true for a file to open.
bool is_file_entry(Judgment &v, const Match &m, const char *path)
{
    bool exists = m.kind == MatchKind::file || m.kind == MatchKind::not_regular;
    if (exists && is_journal_name(m.path)) { // only ever named exactly
        note(v.said, MSG_JOURNAL, path);
        return false;
    }
    switch (m.kind) {
    case MatchKind::file:
        return true;
    case MatchKind::not_regular:
        return stop(v, Judged::no_file, MSG_CANNOT_OPEN, path);
    case MatchKind::foreign_link:
        return stop(v, Judged::no_file, MSG_FOREIGN_LINK, path);
    case MatchKind::unsearchable:
        return stop(v, Judged::no_file, MSG_CANNOT_SEARCH, path);
    case MatchKind::none:
        break;
    }
    return stop(v, Judged::no_file, MSG_NO_MATCH, path);
}

// Opened, not reached again, and no one else's: converting, the look's
// handle is taken over and its lock made this run's; a survey asks after
// the lock and whether a converting run could open the file.
bool judge_open(Run &run, Judgment &v, const char *path, Look &look, const std::set<FileId> *ours)
{
    bool survey = run.mode == Mode::survey;
    if (!look.opened)
        return stop(v, Judged::cannot_open, MSG_CANNOT_OPEN, path);
    v.f = look.f;
    if (!survey) {
        look.opened = false; // the judgment's now
        v.open = true;
        v.held = look.lock != LockResult::held;
    }
    // Reached again: a survey lists each file once; converting, in this
    // batch, which holds its lock, or converted earlier in the run (whose
    // batch may hold it still).
    bool again = survey ? !run.listing.listed.insert(v.f.id).second
                        : (ours && ours->count(v.f.id)) || run.turns.converted.count(v.f.id);
    if (again) {
        if (!survey)
            note(v.said, MSG_SEEN, path);
        v.stage = Judged::seen;
        return false;
    }
    if (survey && !look.writable) // a converting run could not open it
        return stop(v, Judged::cannot_open, MSG_CANNOT_OPEN, path);
    bool busy = look.state == LockState::held;
    if (!survey) {
        LockResult lock = look.lock;
        if (lock == LockResult::held && (lock = fileops->lock(v.f.handle)) != LockResult::held)
            census_holds(run.census, v.f.id, true); // a turn before let it go since the look
        busy = lock == LockResult::held;
        v.held = v.held || !busy;
    }
    if (busy)
        return stop(v, Judged::in_use, MSG_IN_USE, path);
    v.header = look.header;
    return true;
}

// Its journal goes beside it: the folder the path leads to now must hold
// the file opened at the look, or the folder was swapped or a link
// re-pointed since.
bool judge_place(Run &run, Judgment &v, const Match &m, const char *path)
{
    bool moved = false;
    if (!v.folder && !(v.folder = match_folder(run.folders, m, &v.name, &moved)))
        return stop(v, Judged::no_folder, moved ? MSG_CHANGED : MSG_NO_JOURNAL, path);
    if (!holds_file(v.folder, v.name, v.f.id))
        return stop(v, Judged::not_held, MSG_CHANGED, path);
    return true;
}

// The census's notes (journal entries whose files are not in their
// folder) as entries of their own, said here among the entry's texts.
void say_notes(Judgment &v, const std::vector<CensusNote> &notes)
{
    for (const CensusNote &n : notes) {
        EntryReport r;
        r.kind = EntryKind::refused;
        r.path = n.path;
        note(r.text, MSG_NOT_IN_FOLDER, printable(n.path).c_str(), printable(n.journal).c_str());
        v.extras.push_back({std::move(r), v.said.size()});
    }
}

// What is said of a file after its recovery (or after a survey's judgement
// of what a recovery would do); true if the judgment goes on (a whole
// file, or one put back).
bool recovery_said(Judgment &v, Recovery r, const char *path)
{
    const char *text = nullptr;
    switch (r) {
    case Recovery::none:
        return true;
    case Recovery::restored:
        note(v.said, MSG_RECOVERED, path);
        return true;
    case Recovery::interrupted: // the next converting run puts it back
        note(v.said, MSG_INTERRUPTED, path);
        v.stage = Judged::recovery;
        return false;
    case Recovery::missing:
        text = MSG_JOURNAL_MISSING;
        break;
    case Recovery::stranger:
        text = MSG_STRANGER;
        break;
    case Recovery::changed:
        text = MSG_CHANGED_INTERRUPTED;
        break;
    case Recovery::unrestorable:
        text = MSG_UNRESTORABLE;
        break;
    case Recovery::failed:
        text = MSG_DAMAGED_RETRY;
        break;
    }
    return stop(v, Judged::recovery, text, path);
}

// A file left by an interrupted run is put back (or left alone, noted why)
// before anything else looks at it; a survey judges what a converting run
// would do and writes nothing. False if the file is to be left.
bool recover(Run &run, Judgment &v, const char *path)
{
    Recovered met;
    CensusMode mode = run.mode == Mode::survey ? CensusMode::survey : CensusMode::convert;
    Recovery r = recover_file(run.census, v.folder, v.name, v.f.handle, v.f.id, mode, &v.header, &met);
    say_notes(v, met.notes);
    v.by_undo = met.by_undo;
    v.recovered = r == Recovery::restored;
    return recovery_said(v, r, path);
}

// For an undo: true if the file is still the one the logged run left. A
// converting run takes one restored by an undo's journal as it is, whatever
// its time, and leaves the hash of its content to its journal's pass; a
// survey reads its content for the hash here.
bool undo_still(Run &run, Judgment &v, const Match &m, const char *path)
{
    bool survey = run.mode == Mode::survey;
    switch (undo_judge(run.undo, m, v.f.handle, v.f.id, v.f.size, v.header.raw, v.by_undo && !survey, survey)) {
    case UndoCheck::unchanged:
        return true;
    case UndoCheck::already: // an undo before this one got to it
        note(v.said, MSG_ALREADY, path, coding_name(v.header.adh.ictln));
        v.stage = Judged::undo_stopped;
        return false;
    case UndoCheck::changed:
        break;
    }
    return stop(v, Judged::undo_stopped, MSG_CHANGED_SINCE, path);
}

// The checks of a header just read, in their order (packed, coding, the
// switches, length, size).
void judge_header(Direction direction, Judgment &v, const char *path)
{
    const ADH &adh = v.header.adh;
    v.judged = v.said.size();
    if (adh.bpack != 'N') {
        note(v.said, MSG_PACKED, path);
        v.stage = Judged::skipped;
    } else if (adh.ictln != coding_2s && adh.ictln != coding_offset) {
        note(v.said, MSG_UNKNOWN_CODING, path, long(adh.ictln));
        v.stage = Judged::skipped;
    } else if (judged_already(direction, adh)) {
        note(v.said, MSG_ALREADY, path, coding_name(adh.ictln));
        v.stage = Judged::already;
    } else if (adh.lenpnt < 0) {
        stop(v, Judged::bad_length, MSG_NEGATIVE, path);
    } else if (adh.lenpnt > 0 && v.f.size < sample_offset + 2 * std::int64_t(adh.lenpnt)) {
        stop(v, Judged::bad_length, MSG_SHORTER, path);
    } else {
        v.stage = Judged::to_convert;
    }
}

} // namespace

void judge_entry(Run &run, const Match &m, const char *path, Look *look, const std::set<FileId> *ours, Judgment &v)
{
    v.stage = Judged::no_file;
    v.outcome = FileOutcome::done;
    if (!is_file_entry(v, m, path))
        return;
    Look own;
    if (!look) {
        take_look(m, LookFor::convert, &own, &run.turns.converted);
        hold_looked(run.census, own);
        look = &own;
    }
    if (!judge_open(run, v, path, *look, ours) || !judge_place(run, v, m, path) || !recover(run, v, path))
        return;
    if (!v.header.valid && !(v.header = read_header(v.f.handle)).valid) {
        stop(v, Judged::unread, MSG_READ_ERROR, path);
        return;
    }
    if (run.undo.active && !undo_still(run, v, m, path))
        return;
    judge_header(run.direction, v, path);
}
