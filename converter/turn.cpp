#include "turn.h"

#include <cstring>
#include <set>
#include <string>

#include "adfils.h"
#include "console.h"
#include "convert.h"
#include "header.h"
#include "journal.h"
#include "look.h"
#include "messages.h"
#include "output.h"
#include "recovery.h"
#include "run.h"
#include "runlog.h"
#include "undo.h"

// The question, or with -y the abort test. Returns false to skip the file;
// *waited if the user was asked.
static bool ask(const Run &run, const char *path, const ADH &adh, bool *abort, bool *waited)
{
    *waited = !run.switches.yes;
    if (!run.switches.yes) {
        say(MSG_QUESTION, path, coding_name(adh.ictln), other_coding_name(adh.ictln));
        return lower_ascii(console_answer()) == 'y';
    }
    if (console_keywaiting()) {
        console_getkey();
        say(MSG_ABORT);
        *waited = true;
        *abort = lower_ascii(console_answer()) == 'y';
    }
    return !*abort;
}

// The header, the size and the place again, after the answer: the
// question was about them. False, with its text in said, if they changed
// (the path leads to another folder or file now) or cannot be read.
bool unchanged(Run &run, std::string &said, const Turn &t)
{
    unsigned char now[adh_size];
    std::int64_t size;
    if (fileops->read_at(t.f.handle, 0, now, adh_size) != adh_size ||
        !fileops->size(t.f.handle, &size)) {
        note(said, MSG_READ_ERROR, t.shown.c_str());
        return false;
    }
    std::string name;
    if (std::memcmp(now, t.header.raw, adh_size) != 0 || size != t.f.size ||
        match_folder(run.folders, *t.m, &name) != t.folder || name != t.name || !holds_file(t.folder, t.name, t.f.id)) {
        note(said, MSG_CHANGED, t.shown.c_str());
        return false;
    }
    return true;
}

const char *journal_write_text(JournalWrite w)
{
    switch (w) {
    case JournalWrite::full:
        return MSG_NO_ROOM;
    case JournalWrite::denied:
    case JournalWrite::failed:
        return MSG_NO_JOURNAL;
    case JournalWrite::unread:
        return MSG_READING;
    case JournalWrite::ok:
    case JournalWrite::stopped:
        break;
    }
    return nullptr;
}

void close_turn(Run &run, Turn &t)
{
    if (!t.open)
        return;
    t.open = false;
    if (t.held)
        census_holds(run.census, t.f.id, false);
    if (!fileops->close(t.f.handle) && t.stage == Stage::converting) {
        say(MSG_WRITING, t.shown.c_str());
        t.outcome = FileOutcome::failed;
    }
}

void carry_texts(Run &run, Turn &t)
{
    run.turns.carried = std::move(t.said);
    run.turns.carried_extras = std::move(t.extras);
}

bool turn_failed(const Turn &t) { return t.outcome == FileOutcome::failed || !t.extras.empty(); }

void begin_conversion(Run &run, Turn &t)
{
    run.turns.converted.insert(t.f.id);
    t.stage = Stage::converting;
}

void examine(Run &run, Turn &t, const std::set<FileId> &ours, Look *look)
{
    Judgment v;
    v.said = std::move(run.turns.carried);
    v.extras = std::move(run.turns.carried_extras);
    run.turns.carried.clear();
    run.turns.carried_extras.clear();
    v.folder = t.folder, v.name = std::move(t.name);
    judge_entry(run, *t.m, t.shown.c_str(), look, &ours, v);
    t.said = std::move(v.said);
    t.extras = std::move(v.extras);
    t.judged = v.judged;
    t.outcome = v.outcome;
    t.f = v.f, t.open = v.open, t.held = v.held;
    t.folder = v.folder, t.name = std::move(v.name);
    t.header = v.header;
    t.by_undo = v.by_undo;
    t.rep.recovered = v.recovered;
    if (!header_judged(v.stage))
        return;
    t.adh = t.header.adh;
    t.rep.header_read = true;
    t.rep.from = t.adh.ictln, t.rep.words = t.adh.lenpnt;
    if (v.stage != Judged::to_convert)
        return;
    t.stage = Stage::to_convert;
    t.rep.to = other_coding(t.adh.ictln);
}

// ---- the check of the samples (--check)

bool to_check(const Run &run, const Turn &t)
{
    return run.switches.check && t.open && t.rep.header_read && t.outcome == FileOutcome::done &&
           (to_convert(t) || judged_already(run.direction, t.adh));
}

void take_tally(Turn &t, const SampleTally &tally)
{
    t.rep.checked = true;
    t.rep.samples = tally;
    Verdict v = verdict_of(tally, t.adh.ictln);
    if (v == Verdict::fits)
        return;
    if (!to_convert(t)) { // already in the wanted coding: left alone as it is, said
        note_already_at_odds(t.said, t.adh.ictln, v);
        return;
    }
    note_at_odds(t.said, t.shown.c_str(), t.adh.ictln, v);
    t.stage = Stage::refused;
    t.outcome = FileOutcome::failed;
}

void take_check(Turn &t, const CheckFile &c)
{
    if (c.stopped) { // a held signal came before it was done: nothing said
        t.said.resize(t.judged);
        t.stage = Stage::unreached;
        return;
    }
    if (c.read) {
        take_tally(t, c.tally);
        return;
    }
    note(t.said, MSG_READING, t.shown.c_str());
    t.stage = Stage::refused;
    t.outcome = FileOutcome::failed;
}

// One turn's samples, read on the pool before its question (a second
// read for a file then converted, whose journal reads them again).
static void check_turn(const Run &run, Turn &t)
{
    std::vector<CheckFile> one(1);
    one[0].h = t.f.handle, one[0].lenpnt = t.adh.lenpnt, one[0].coding = t.adh.ictln;
    one[0].count = run.count;
    check_files(one);
    take_check(t, one[0]);
}

// What a failed conversion leaves to say, and whether its journal may go.
// convert says "left unchanged" itself; after a failed flush the journal's
// undo runs here. A file put back gets back its time too, if it is to.
bool after_failure(Turn &t, Journal &j, ConvertResult r)
{
    const char *path = t.shown.c_str();
    t.outcome = FileOutcome::failed;
    if (r == ConvertResult::restored)
        return give_time(t, false, true);
    if (r == ConvertResult::unflushed)
        r = journal_undo(j, t.jfile, t.f.handle) ? ConvertResult::restored : ConvertResult::damaged;
    std::int64_t size;
    bool known = fileops->size(t.f.handle, &size);
    if (r == ConvertResult::shortened || (known && size < j.files[t.jfile].size)) {
        say(MSG_DAMAGED, path); // cut short by another program: no run can do more
        return true;
    }
    if (r == ConvertResult::restored && known) {
        say(MSG_RESTORED, path);
        return give_time(t, false, true);
    }
    say(MSG_DAMAGED_RETRY, path); // the journal stays for the next run
    return false;
}

// One file, its question asked: the journal on stable storage (its samples
// read for it: for an undo, its content judged by them), then the
// conversion and its time, with terminating signals held until the file is
// closed and its journal gone.
static void convert_one(Run &run, Turn &t)
{
    const char *path = t.shown.c_str();
    hold_signals();
    Journal j;
    t.outcome = FileOutcome::failed;
    std::vector<JournalInput> in(1);
    JournalInput &f = in[0];
    f.h = t.f.handle, f.id = t.f.id, f.name = t.name.c_str(), f.raw = t.header.raw, f.size = t.f.size,
    f.mode = t.f.mode;
    bool refused = !take_time(run, t, nullptr); // said
    journal_input(run, t, &f);
    JournalWrite w = refused ? JournalWrite::failed
                             : journal_begin(&j, folder_handle(t.folder), run.undo.active, &run.journals);
    if (w == JournalWrite::ok) {
        journal_add_files(&j, in);
        w = f.result;
    }
    refused = refused || (w == JournalWrite::ok && !content_as_logged(run, t, nullptr));
    if (w == JournalWrite::ok && !refused)
        w = journal_commit(&j);
    journal_abandon(&j); // refused, or a write failed: no journal
    switch (refused ? JournalWrite::denied : w) {
    case JournalWrite::ok: {
        begin_conversion(run, t);
        ConvertResult r = t.result = convert(t.f.handle, path, t.header.raw, &t.adh, t.f.size, true, false,
                                             run.record.active ? &t.groups : nullptr, &run.status);
        bool whole = r == ConvertResult::converted ? give_time(t, true, true) : after_failure(t, j, r);
        if (r == ConvertResult::converted) {
            t.outcome = FileOutcome::done;
            report_turn(run, t); // its line on stable storage before the journal goes
            runlog_flush(run.record);
        }
        if (whole)
            journal_remove(&j);
        break;
    }
    case JournalWrite::stopped: // a held signal came before anything changed: not reached
        t.stage = Stage::unreached;
        t.outcome = FileOutcome::done;
        break;
    case JournalWrite::full:
    case JournalWrite::denied:
    case JournalWrite::failed:
    case JournalWrite::unread:
        if (!refused) // said as it was refused
            say(journal_write_text(w), path);
        t.stage = Stage::refused;
        break;
    }
    close_turn(run, t);
    release_signals();
}

FileOutcome turn_alone(Run &run, const Match &m)
{
    Turn t;
    t.m = &m;
    t.shown = printable(m.path);
    examine(run, t, {});
    if (to_check(run, t))
        check_turn(run, t);
    output_capture(nullptr); // its own texts are its report's, the asides' their own
    std::string all = spoken(t.said, t.extras);
    say_bytes(all.data(), all.size());
    t.rep.text = t.said;
    output_capture(&t.rep.text);
    bool abort = false, waited = false;
    bool yes = to_convert(t) && ask(run, t.shown.c_str(), t.adh, &abort, &waited);
    if (to_convert(t) && !yes && !abort)
        t.stage = Stage::declined;
    if (yes) {
        std::string said; // the header and size again if the user was asked about them
        if (!waited || unchanged(run, said, t)) {
            convert_one(run, t);
        } else {
            say_bytes(said.data(), said.size());
            t.outcome = FileOutcome::failed;
            t.stage = Stage::refused;
        }
    }
    close_turn(run, t); // nothing was written, or the recovery flushed what it wrote
    output_capture(nullptr);
    report_turn(run, t);
    return abort ? FileOutcome::aborted : turn_failed(t) ? FileOutcome::failed : t.outcome;
}

