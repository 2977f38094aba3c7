#include "survey.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "account.h"
#include "adfils.h"
#include "check.h"
#include "convert.h"
#include "fileio.h"
#include "journal.h"
#include "logfile.h"
#include "look.h"
#include "messages.h"
#include "output.h"
#include "recovery.h"
#include "runlog.h"
#include "undo.h"

namespace {

// Whether a journal could be made in a folder, and the room its file
// system has for one.
struct FolderRoom {
    bool writable = false;
    bool known = false;    // room is what the file system says
    std::int64_t room = 0;
};

// One entry of the survey, judged in its turn; with --check its last text
// waits for its samples, read together with those of the entries beside it.
struct Surveyed {
    std::string said;
    std::vector<EntryReport> extras;
    EntryReport r;
    FileOutcome outcome = FileOutcome::done;
    bool again = false;     // a file listed before: nothing said
    bool listing = false;   // "<file> is ..., N words" comes last
    bool check = false;     // its samples are to be read (--check)
    bool checked_ahead = false; // ... and were, with its look
    ADH adh = {};
    CheckFile c;
};

// A group of entries judged together, said in their order as far as
// their checks are done.
struct Group {
    const std::vector<Match> *ms;
    std::size_t first = 0;          // where in *ms entries[0] lies
    std::vector<Surveyed> entries;
    std::size_t said = 0;           // entries said so far
    std::vector<CheckFile> files;   // the checks still to make, of entries[of[k]]
    std::vector<std::size_t> of;
    std::size_t checked = 0;        // files[0, checked) are done
    bool terminal = false;
    FileOutcome worst = FileOutcome::done;
};

} // namespace

// Files listed so far in this run.
static std::set<FileId> listed;

// Whether a journal could be made in each folder met, and the room its
// file system has for one, judged once.
static std::map<RunFolder *, FolderRoom> writable_folders;

// What is said of a file to convert in folder, whose journal would take
// `need` bytes; null if a run could write it.
static const char *journal_refusal(RunFolder *folder, std::int64_t need)
{
    auto it = writable_folders.find(folder);
    if (it == writable_folders.end()) {
        folderhandle d = folder_handle(folder);
        FolderRoom r;
        r.writable = d >= 0 && fileops->folder_writable(d);
        r.known = r.writable && fileops->free_room(d, &r.room);
        it = writable_folders.emplace(folder, r).first;
    }
    const FolderRoom &r = it->second;
    if (!r.writable)
        return MSG_NO_JOURNAL;
    return r.known && r.room < need ? MSG_NO_ROOM : nullptr;
}

// What is said of a file that a run could open; false if it stops there.
// *folder is its folder, where its journal would go; *have whether raw
// holds the header (read by the look or the recovery).
// *name is the file's name in *folder.
static bool judge_open(std::string &said, std::vector<EntryReport> &extras, const char *path, const Look &l,
                       const Match &m, FileOutcome *outcome, RunFolder **folder, std::string *name,
                       unsigned char *raw, bool *have)
{
    *outcome = FileOutcome::failed;
    if (l.state == LockState::held) {
        note(said, MSG_IN_USE, path);
        return false;
    }
    bool moved = false;
    if (!(*folder = match_folder(m, name, &moved))) {
        note(said, moved ? MSG_CHANGED : MSG_NO_JOURNAL, path);
        return false;
    }
    if (!holds_file(*folder, *name, l.f.id)) { // its folder swapped or a link re-pointed since the look
        note(said, MSG_CHANGED, path);
        return false;
    }
    *have = l.read;
    if (l.read)
        std::memcpy(raw, l.raw, adh_size);
    std::vector<CensusNote> notes;
    SurveyState state = survey_recovery(*folder, *name, l.f.handle, l.f.id, raw, have, &notes);
    say_notes(said, extras, notes);
    switch (state) {
    case SurveyState::whole:
        *outcome = FileOutcome::done;
        return true;
    case SurveyState::interrupted: // the next converting run puts it back
        note(said, MSG_INTERRUPTED, path);
        *outcome = FileOutcome::done;
        return false;
    case SurveyState::missing:
        note(said, MSG_JOURNAL_MISSING, path);
        break;
    case SurveyState::stranger:
        note(said, MSG_STRANGER, path);
        break;
    case SurveyState::changed:
        note(said, MSG_CHANGED_INTERRUPTED, path);
        break;
    case SurveyState::unrestorable:
        note(said, MSG_UNRESTORABLE, path);
        break;
    }
    return false;
}

// The judgement of a file a run could open; the look at it stays open for
// close_looks.
static void survey_file(Surveyed &e, const Match &m, const Look &l, const char *path)
{
    std::string &said = e.said;
    if (!l.opened) {
        note(said, MSG_CANNOT_OPEN, path);
        e.outcome = FileOutcome::failed;
        return;
    }
    const OpenedFile &f = l.f;
    e.r.mode = f.mode;
    unsigned char raw[adh_size];
    ADH &adh = e.adh;
    bool go = false;
    RunFolder *folder = nullptr;
    std::string name; // its name there
    bool have = false; // raw holds the header
    if (!listed.insert(f.id).second) {
        e.again = true; // reached a second time: listed once
    } else if (!l.writable) { // a run could not open it to convert it
        note(said, MSG_CANNOT_OPEN, path);
        e.outcome = FileOutcome::failed;
    } else if (!judge_open(said, e.extras, path, l, m, &e.outcome, &folder, &name, raw, &have)) {
        // in use, or left by an interrupted run: said
    } else if (!have && fileops->read_at(f.handle, 0, raw, adh_size) != adh_size) {
        note(said, MSG_READ_ERROR, path);
        e.outcome = FileOutcome::failed;
    } else if (undo_active() && !undo_still(said, m, path, f, raw, false, &e.outcome, true)) {
        // already undone, or changed since (its content read for it): said
    } else {
        adh_decode(raw, &adh);
        e.outcome = judge(said, path, adh, f.size, &go);
        e.r.header_read = true;
        e.r.from = adh.ictln, e.r.words = adh.lenpnt;
        e.check = prms.check && e.outcome == FileOutcome::done && !go && judged_already(adh);
    }
    const char *refusal = go ? journal_refusal(folder, journal_bytes_for(adh.lenpnt, name.size())) : nullptr;
    if (refusal) { // a run could write no journal there
        note(said, refusal, path);
        e.outcome = FileOutcome::failed;
    } else if (go) {
        e.listing = true;
        e.check = prms.check;
        e.r.to = adh.ictln == coding_2s ? coding_offset : coding_2s;
    }
    if (!e.check)
        return;
    e.c.h = f.handle, e.c.lenpnt = adh.lenpnt, e.c.coding = adh.ictln;
    if (l.tallied && std::memcmp(raw, l.raw, adh_size) == 0) { // read with its look, as judged
        e.c.read = true;
        e.c.tally = l.tally;
        e.checked_ahead = true;
    }
}

// The last text of an entry, its samples read if they were to be.
static void survey_last(Surveyed &e, const char *path)
{
    if (e.check && !e.c.read) { // a read came short: no range can be told
        note(e.said, MSG_READING, path);
        e.outcome = FileOutcome::failed;
        return;
    }
    if (e.check) {
        e.r.checked = true;
        e.r.samples = e.c.tally;
    }
    if (e.listing)
        note_listed(e.said, path, e.adh.ictln, e.adh.lenpnt, e.check ? &e.c.tally : nullptr);
    else if (e.check)
        note_already_at_odds(e.said, e.adh.ictln, verdict_of(e.c.tally, e.adh.ictln));
}

// With --check, the entries judged together: those of one window of looks
// (whose files stay open meanwhile), up to this many bytes of samples to
// read beside the looks.
constexpr std::int64_t survey_check_bytes = std::int64_t(256) << 20;

// Says the group's entries up to the first whose check is not done, each
// with its last text, and reports them.
static void say_ready(Group &g)
{
    for (; g.said < g.entries.size(); g.said++) {
        Surveyed &e = g.entries[g.said];
        if (e.check && !e.checked_ahead) {
            std::size_t k = std::size_t(std::find(g.of.begin(), g.of.end(), g.said) - g.of.begin());
            if (k >= g.checked)
                return;
            e.c = g.files[k];
        }
        const Match &m = (*g.ms)[g.first + g.said];
        std::string shown = printable(m.path);
        survey_last(e, shown.c_str());
        say_bytes(e.said.data(), e.said.size());
        if (g.terminal && e.listing && e.r.checked && e.r.samples.words > 0) {
            std::string h = histogram_text(e.r.samples); // the terminal's alone, not in the record
            say_bytes(h.data(), h.size());
        }
        if (e.outcome == FileOutcome::failed || !e.extras.empty())
            g.worst = FileOutcome::failed;
        EntryReport &r = e.r;
        r.text = e.said;
        report_before(r.text, e.extras);
        if (e.again)
            continue;
        r.kind = e.outcome == FileOutcome::failed ? EntryKind::refused : EntryKind::listed;
        r.path = m.path;
        if (runlog_active() && (m.kind == MatchKind::file || m.kind == MatchKind::not_regular))
            absolute_path(m.path.c_str(), &r.abs);
        report_entry(r);
    }
}

static void checks_took(void *ctx, std::size_t done)
{
    Group &g = *static_cast<Group *>(ctx);
    g.checked = done;
    say_ready(g);
}

// The group's samples not read with their looks, read on the pool; its
// entries said as their checks are done.
static void check_group(Group &g, bool count)
{
    for (std::size_t k = 0; k < g.entries.size(); k++) {
        Surveyed &e = g.entries[k];
        if (e.check && !e.checked_ahead) {
            e.c.count = count;
            g.files.push_back(e.c);
            g.of.push_back(k);
        }
    }
    say_ready(g); // those before the first check
    check_files(g.files, checks_took, &g);
    g.checked = g.files.size();
    say_ready(g);
}

// The files are looked at a window ahead on the worker pool, and judged in
// their order; with --check their samples are read on the pool too, a
// group of entries at a time, and said in the same order.
FileOutcome survey_matches(const std::vector<Match> &ms)
{
    assert(fileops_missing(*fileops) == nullptr);
    FileOutcome worst = FileOutcome::done;
    const bool terminal = output_to_terminal();
    const bool count = prms.check && (terminal || runlog_active()); // the histogram is shown or recorded
    LookAhead looks;
    look_ahead(&looks, ms, prms.check, count);
    for (std::size_t i = 0; i < ms.size();) {
        Group g;
        g.ms = &ms, g.first = i, g.terminal = terminal;
        look_at(&looks, i);
        std::size_t end = prms.check ? look_window_end(&looks) : i + 1;
        for (std::int64_t bytes = 0; i < end && bytes < survey_check_bytes; i++) {
            const Look &l = look_at(&looks, i);
            g.entries.emplace_back();
            Surveyed &e = g.entries.back();
            std::string shown = printable(ms[i].path);
            if (is_file_entry(e.said, ms[i], shown.c_str(), &e.outcome))
                survey_file(e, ms[i], l, shown.c_str());
            if (e.check && !e.checked_ahead)
                bytes += area_bytes(e.adh.lenpnt);
        }
        check_group(g, count);
        if (g.worst == FileOutcome::failed)
            worst = FileOutcome::failed;
    }
    look_end(&looks);
    return worst;
}
