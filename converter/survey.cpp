#include "survey.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "account.h"
#include "adfils.h"
#include "convert.h"
#include "journal.h"
#include "logfile.h"
#include "look.h"
#include "messages.h"
#include "output.h"
#include "recovery.h"
#include "runlog.h"
#include "undo.h"

// Files listed so far in this run.
static std::set<FileId> listed;

// Whether a journal could be made in each folder met, judged once.
static std::map<RunFolder *, bool> writable_folders;

static bool folder_takes_journal(RunFolder *folder)
{
    auto it = writable_folders.find(folder);
    if (it == writable_folders.end()) {
        folderhandle d = folder_handle(folder);
        it = writable_folders.emplace(folder, d >= 0 && fileops->folder_writable(d)).first;
    }
    return it->second;
}

// What is said of a file that a run could open; false if it stops there.
// *folder is its folder, where its journal would go; *have whether raw
// holds the header (read by the look or the recovery).
static bool judge_open(std::string &said, std::vector<EntryReport> &extras, const char *path, const Look &l,
                       const Match &m, FileOutcome *outcome, RunFolder **folder, unsigned char *raw, bool *have)
{
    *outcome = FileOutcome::failed;
    std::string name;
    if (l.state == LockState::held) {
        note(said, MSG_IN_USE, path);
        return false;
    }
    if (!(*folder = match_folder(m, &name))) {
        note(said, MSG_NO_JOURNAL, path);
        return false;
    }
    *have = l.read;
    if (l.read)
        std::memcpy(raw, l.raw, adh_size);
    std::vector<CensusNote> notes;
    SurveyState state = survey_recovery(*folder, name, l.f.handle, l.f.id, raw, have, &notes);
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
    case SurveyState::unrestorable:
        note(said, MSG_UNRESTORABLE, path);
        break;
    }
    return false;
}

// Returns the outcome; *again for a file listed before (nothing said).
// The look at the file stays open for close_looks.
static FileOutcome survey_file(std::string &said, std::vector<EntryReport> &extras, const Match &m, const Look &l,
                               const char *path, EntryReport *r, bool *again)
{
    if (!l.opened) {
        note(said, MSG_CANNOT_OPEN, path);
        return FileOutcome::failed;
    }
    const OpenedFile &f = l.f;
    FileOutcome outcome = FileOutcome::done;
    unsigned char raw[adh_size];
    ADH adh;
    bool go = false;
    RunFolder *folder = nullptr;
    bool have = false; // raw holds the header
    if (!listed.insert(f.id).second) {
        *again = true; // reached a second time: listed once
    } else if (!l.writable) { // a run could not open it to convert it
        note(said, MSG_CANNOT_OPEN, path);
        outcome = FileOutcome::failed;
    } else if (!judge_open(said, extras, path, l, m, &outcome, &folder, raw, &have)) {
        // in use, or left by an interrupted run: said
    } else if (!have && fileops->read_at(f.handle, 0, raw, adh_size) != adh_size) {
        note(said, MSG_READ_ERROR, path);
        outcome = FileOutcome::failed;
    } else if (undo_active() && !undo_still(said, m, path, f, raw, false, &outcome)) {
        // already undone, or changed since: said
    } else {
        adh_decode(raw, &adh);
        outcome = judge(said, path, adh, f.size, &go);
        r->header_read = true;
        r->from = adh.ictln, r->words = adh.lenpnt;
    }
    if (go && !folder_takes_journal(folder)) { // a run could write no journal there
        note(said, MSG_NO_JOURNAL, path);
        outcome = FileOutcome::failed;
    } else if (go) {
        note(said, MSG_LISTED, path, coding_name(adh.ictln), long(adh.lenpnt));
        r->to = adh.ictln == coding_2s ? coding_offset : coding_2s;
    }
    return outcome;
}

// The files are looked at a window ahead on the worker pool, and judged in
// their order.
FileOutcome survey_matches(const std::vector<Match> &ms)
{
    FileOutcome worst = FileOutcome::done;
    LookAhead looks;
    look_ahead(&looks, ms);
    for (std::size_t i = 0; i < ms.size(); i++) {
        const Look &l = look_at(&looks, i);
        const Match &m = ms[i];
        std::string shown = printable(m.path), said;
        FileOutcome outcome = FileOutcome::done;
        EntryReport r;
        std::vector<EntryReport> extras;
        bool again = false;
        if (is_file_entry(said, m, shown.c_str(), &outcome))
            outcome = survey_file(said, extras, m, l, shown.c_str(), &r, &again);
        say_bytes(said.data(), said.size());
        if (outcome == FileOutcome::failed || !extras.empty())
            worst = FileOutcome::failed;
        r.text = said;
        report_before(r.text, extras);
        if (again)
            continue;
        r.kind = outcome == FileOutcome::failed ? EntryKind::refused : EntryKind::listed;
        r.path = m.path;
        if (runlog_active() && (m.kind == MatchKind::file || m.kind == MatchKind::not_regular))
            absolute_path(m.path.c_str(), &r.abs);
        report_entry(r);
    }
    look_end(&looks);
    return worst;
}
