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
#include "header.h"
#include "journal.h"
#include "logfile.h"
#include "judgment.h"
#include "look.h"
#include "messages.h"
#include "output.h"
#include "runlog.h"
#include "run.h"
#include "turn.h"

namespace {

// One entry of the survey, judged in its turn; with --check its last text
// waits for its samples, read together with those of the entries beside it.
struct Surveyed {
    std::string said;          // its own texts
    std::vector<Aside> extras; // entries said among them, each in its place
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
    Run *run;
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

// Whether a run could begin a journal of `need` bytes in folder, as
// journal_begin would say it could not (denied, full), or ok.
static JournalWrite journal_room(Listing &listing, RunFolder *folder, std::int64_t need)
{
    auto it = listing.rooms.find(folder->id);
    if (it == listing.rooms.end()) {
        folderhandle d = folder_handle(folder);
        FolderRoom r;
        r.writable = d >= 0 && fileops->folder_writable(d);
        r.known = r.writable && fileops->free_room(d, &r.room);
        it = listing.rooms.emplace(folder->id, r).first;
    }
    const FolderRoom &r = it->second;
    if (!r.writable)
        return JournalWrite::denied;
    return r.known && r.room < need ? JournalWrite::full : JournalWrite::ok;
}

// The judgment of an entry (judge_entry), and what a converting run would
// then find: room for its journal, and whether its samples are to be read
// (--check). The look at it stays open for close_looks.
static void survey_entry(Run &run, Surveyed &e, const Match &m, Look &l, const char *path)
{
    Judgment v;
    judge_entry(run, m, path, &l, nullptr, v);
    e.said = std::move(v.said);
    e.extras = std::move(v.extras);
    e.outcome = v.outcome;
    e.r.mode = v.f.mode;
    e.again = v.stage == Judged::seen; // reached a second time: listed once
    const Header &header = v.header;
    ADH &adh = e.adh;
    bool go = v.stage == Judged::to_convert;
    // Its report gives the header of a file whose header was judged; not,
    // unlike a converting run's, of an undo's file stopped before.
    if (header_judged(v.stage) && v.stage != Judged::undo_stopped) {
        adh = header.adh;
        e.r.header_read = true;
        e.r.from = adh.ictln, e.r.words = adh.lenpnt;
        e.check = run.switches.check && v.stage == Judged::already;
    }
    JournalWrite room =
        go ? journal_room(run.listing, v.folder, journal_bytes_for(adh.lenpnt, v.name.size())) : JournalWrite::ok;
    if (room != JournalWrite::ok) { // a run could write no journal there
        note(e.said, journal_write_text(room), path);
        e.outcome = FileOutcome::failed;
    } else if (go) {
        e.listing = true;
        e.check = run.switches.check;
        e.r.to = other_coding(adh.ictln);
    }
    if (!e.check)
        return;
    e.c.h = v.f.handle, e.c.lenpnt = adh.lenpnt, e.c.coding = adh.ictln;
    if (l.tallied && std::memcmp(header.raw, l.header.raw, adh_size) == 0) { // read with its look, as judged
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
        std::string all = spoken(e.said, e.extras);
        say_bytes(all.data(), all.size());
        if (g.terminal && e.listing && e.r.checked && e.r.samples.words > 0) {
            std::string h = histogram_text(e.r.samples); // the terminal's alone, not in the record
            say_bytes(h.data(), h.size());
        }
        if (e.outcome == FileOutcome::failed || !e.extras.empty())
            g.worst = FileOutcome::failed;
        EntryReport &r = e.r;
        r.text = e.said;
        report_asides(*g.run, e.extras);
        if (e.again)
            continue;
        r.kind = e.outcome == FileOutcome::failed ? EntryKind::refused : EntryKind::listed;
        r.path = m.path;
        if (g.run->record.active && (m.kind == MatchKind::file || m.kind == MatchKind::not_regular))
            absolute_path(m.path.c_str(), &r.abs);
        report_entry(*g.run, r);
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
FileOutcome survey_matches(Run &run, const std::vector<Match> &ms)
{
    assert(fileops_missing(*fileops) == nullptr);
    FileOutcome worst = FileOutcome::done;
    const bool terminal = output_to_terminal();
    const bool check = run.switches.check;
    LookAhead looks;
    look_ahead(&looks, ms, check, run.count);
    for (std::size_t i = 0; i < ms.size();) {
        Group g;
        g.run = &run, g.ms = &ms, g.first = i, g.terminal = terminal;
        look_at(&looks, i);
        std::size_t end = check ? look_window_end(&looks) : i + 1;
        for (std::int64_t bytes = 0; i < end && bytes < survey_check_bytes; i++) {
            Look &l = look_at(&looks, i);
            g.entries.emplace_back();
            Surveyed &e = g.entries.back();
            survey_entry(run, e, ms[i], l, printable(ms[i].path).c_str());
            if (e.check && !e.checked_ahead)
                bytes += area_bytes(e.adh.lenpnt);
        }
        check_group(g, run.count);
        if (g.worst == FileOutcome::failed)
            worst = FileOutcome::failed;
    }
    look_end(run.census, &looks);
    return worst;
}
