#include "fileloop.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "account.h"
#include "adfils.h"
#include "console.h"
#include "convert.h"
#include "journal.h"
#include "logfile.h"
#include "messages.h"
#include "output.h"
#include "recovery.h"
#include "runlog.h"
#include "undo.h"

PRMS prms;

// Files whose conversion began in this run, however it ended.
static std::set<FileId> converted;

void forget_converted()
{
    converted.clear();
    recovery_forget();
}

// The question, or with -y the abort test. Returns false to skip the file.
static bool ask(const char *path, const ADH &adh, bool *abort)
{
    if (!prms.yes) {
        say(MSG_QUESTION, path, coding_name(adh.ictln), other_coding_name(adh.ictln));
        return lower_ascii(console_answer()) == 'y';
    }
    if (console_keywaiting()) {
        console_getkey();
        say(MSG_ABORT);
        *abort = lower_ascii(console_answer()) == 'y';
    }
    return !*abort;
}

// One entry of a search, looked at up to its question.
struct Turn {
    const Match *m = nullptr;
    std::string shown;        // the path as printed
    std::string said;         // the texts of its checks, printed at its turn
    std::string folder, name; // of the file the path reaches
    folderhandle dir = -1;    // the run's handle of that folder
    FileOutcome outcome = FileOutcome::done;
    bool open = false, go = false;
    bool touched = false;     // its conversion began
    bool marked = false;      // its in-progress mark is on stable storage (a batch's)
    OpenedFile f = {};
    unsigned char raw[adh_size] = {};
    ADH adh = {};
    std::size_t jfile = 0;    // its number in the journal
    // For the account and the record (report_turn): its texts as said
    // (output_capture), what the checks found, the conversion's result.
    EntryReport rep;
    ConvertResult result = ConvertResult::converted;
    bool reported = false;
};

FileOutcome judge(std::string &said, const char *path, const ADH &adh, std::int64_t size, bool *go)
{
    *go = false;
    if (adh.bpack != 'N') {
        note(said, MSG_PACKED, path);
    } else if (adh.ictln != coding_2s && adh.ictln != coding_offset) {
        note(said, MSG_UNKNOWN_CODING, path, long(adh.ictln));
    } else if ((prms.offset22s && adh.ictln == coding_2s) ||
               (prms._2s2offset && adh.ictln == coding_offset)) {
        note(said, MSG_ALREADY, path, coding_name(adh.ictln));
    } else if (adh.lenpnt < 0) {
        note(said, MSG_NEGATIVE, path);
        return FileOutcome::failed;
    } else if (adh.lenpnt > 0 && size < sample_offset + 2 * std::int64_t(adh.lenpnt)) {
        note(said, MSG_SHORTER, path);
        return FileOutcome::failed;
    } else {
        *go = true;
    }
    return FileOutcome::done;
}

// The header and the size again, after the answer: the question was about
// them. False, with its text in said, if they changed or cannot be read.
static bool unchanged(std::string &said, const Turn &t)
{
    unsigned char now[adh_size];
    std::int64_t size;
    if (!fileops->seek(t.f.handle, 0) || fileops->read(t.f.handle, now, adh_size) != adh_size ||
        !fileops->size(t.f.handle, &size)) {
        note(said, MSG_READ_ERROR, t.shown.c_str());
        return false;
    }
    if (std::memcmp(now, t.raw, adh_size) != 0 || size != t.f.size) {
        note(said, MSG_CHANGED, t.shown.c_str());
        return false;
    }
    return true;
}

// A file left by an interrupted run is put back (or left alone, noted why)
// before anything else looks at it. False if the file is to be left.
static bool recover(Turn &t)
{
    Recovery r = recover_file(t.folder, t.name, t.f.handle, t.f.id);
    const char *path = t.shown.c_str();
    switch (r) {
    case Recovery::none:
        return true;
    case Recovery::restored:
        note(t.said, MSG_RECOVERED, path);
        t.rep.recovered = true;
        return true;
    case Recovery::missing:
        note(t.said, MSG_JOURNAL_MISSING, path);
        break;
    case Recovery::stranger:
        note(t.said, MSG_STRANGER, path);
        break;
    case Recovery::unrestorable:
        note(t.said, MSG_UNRESTORABLE, path);
        break;
    case Recovery::failed:
        note(t.said, MSG_DAMAGED_RETRY, path);
        break;
    }
    t.outcome = FileOutcome::failed;
    return false;
}

static void close_turn(Turn &t)
{
    if (!t.open)
        return;
    t.open = false;
    if (!fileops->close(t.f.handle) && t.touched) {
        say(MSG_WRITING, t.shown.c_str());
        t.outcome = FileOutcome::failed;
    }
}

bool is_file_entry(std::string &said, const Match &m, const char *path, FileOutcome *outcome)
{
    *outcome = FileOutcome::failed;
    bool exists = m.kind == MatchKind::file || m.kind == MatchKind::not_regular;
    if (exists && is_journal_name(m.path)) { // only ever named exactly
        *outcome = FileOutcome::done;
        note(said, MSG_JOURNAL, path);
        return false;
    }
    switch (m.kind) {
    case MatchKind::file:
        *outcome = FileOutcome::done;
        return true;
    case MatchKind::not_regular:
        note(said, MSG_CANNOT_OPEN, path);
        break;
    case MatchKind::foreign_link:
        note(said, MSG_FOREIGN_LINK, path);
        break;
    case MatchKind::unsearchable:
        note(said, MSG_CANNOT_SEARCH, path);
        break;
    case MatchKind::none:
        note(said, MSG_NO_MATCH, path);
        break;
    }
    return false;
}

// The texts of the entry at which the last batch ended (its journal was
// full), said when the entry is looked at again.
static std::string carried;

// Every check of one entry in its order, up to the question; t.go if it is
// to be converted. `ours` are the files this batch holds already.
static void examine(Turn &t, const std::set<FileId> &ours)
{
    t.said = std::move(carried);
    carried.clear();
    const char *path = t.shown.c_str();
    const Match &m = *t.m;
    if (!is_file_entry(t.said, m, path, &t.outcome))
        return;
    if (!fileops->open_rw(m.path.c_str(), m.id, m.follow, &t.f)) {
        note(t.said, MSG_CANNOT_OPEN, path);
        t.outcome = FileOutcome::failed;
        return;
    }
    t.open = true;
    if (ours.count(t.f.id)) { // reached again in this batch, which holds its lock
        note(t.said, MSG_SEEN, path);
        return;
    }
    if (fileops->lock(t.f.handle) == LockResult::held) {
        note(t.said, MSG_IN_USE, path);
        t.outcome = FileOutcome::failed;
        return;
    }
    if (converted.count(t.f.id)) {
        note(t.said, MSG_SEEN, path);
        return;
    }
    if (!fileops->real_path(m.path.c_str(), &t.folder, &t.name) || !run_folder(t.folder, &t.dir)) {
        note(t.said, MSG_NO_JOURNAL, path);
        t.outcome = FileOutcome::failed;
        return;
    }
    if (!recover(t))
        return;
    if (!fileops->seek(t.f.handle, 0) || fileops->read(t.f.handle, t.raw, adh_size) != adh_size) {
        note(t.said, MSG_READ_ERROR, path);
        t.outcome = FileOutcome::failed;
        return;
    }
    if (undo_active() && !undo_unchanged(m, t.f.handle, t.f.id, t.f.size, t.raw)) {
        note(t.said, MSG_CHANGED_SINCE, path);
        t.outcome = FileOutcome::failed;
        return;
    }
    adh_decode(t.raw, &t.adh);
    t.outcome = judge(t.said, path, t.adh, t.f.size, &t.go);
    t.rep.header_read = true;
    t.rep.from = t.adh.ictln, t.rep.words = t.adh.lenpnt;
    if (t.go)
        t.rep.to = t.adh.ictln == coding_2s ? coding_offset : coding_2s;
}

// ---- the account and the record of each entry

// What this run left of a converted file, for the record: its identity,
// size, header and modification time, read back.
static void after_conversion(Turn &t)
{
    EntryReport &r = t.rep;
    r.id = t.f.id;
    r.after = fileops->size(t.f.handle, &r.size) && fileops->seek(t.f.handle, 0) &&
              fileops->read(t.f.handle, r.header, adh_size) == adh_size && file_mtime(t.f.handle, &r.mtime);
}

// The entry's report, once at the end of its turn (before its journal
// goes). A file to convert that an abort or a signal left before its
// conversion, or whose conversion a signal undid, is not reached, unless
// an interrupted run's conversion of it was put back first.
static void report_turn(Turn &t)
{
    if (t.reported)
        return;
    t.reported = true;
    EntryReport &r = t.rep;
    bool converted = t.touched && t.outcome == FileOutcome::done;
    bool cut = t.touched && t.result == ConvertResult::restored && stop_requested();
    bool left = t.go && !t.touched && !r.declined && t.outcome != FileOutcome::failed;
    if ((cut || left) && !r.recovered)
        return;
    if (converted)
        r.kind = EntryKind::converted;
    else if (cut || left)
        r.kind = EntryKind::restored;
    else if (t.outcome == FileOutcome::failed)
        r.kind = EntryKind::refused;
    else if (r.recovered)
        r.kind = EntryKind::restored;
    else
        r.kind = r.declined ? EntryKind::declined : EntryKind::skipped;
    r.path = t.m->path;
    if (runlog_active()) {
        if (t.m->kind == MatchKind::file || t.m->kind == MatchKind::not_regular)
            absolute_path(t.m->path.c_str(), &r.abs);
        if (converted)
            after_conversion(t);
    }
    report_entry(r);
}

// What a failed conversion leaves to say, and whether its journal may go.
// convert says "left unchanged" itself; after a failed flush the journal's
// undo runs here.
static bool after_failure(Turn &t, Journal &j, ConvertResult r)
{
    const char *path = t.shown.c_str();
    t.outcome = FileOutcome::failed;
    if (r == ConvertResult::restored)
        return true;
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
        return true;
    }
    say(MSG_DAMAGED_RETRY, path); // the journal stays for the next run
    return false;
}

// One file, its question asked: the journal on stable storage, then the
// conversion, with terminating signals held until the file is closed and
// its journal gone.
static void convert_one(Turn &t)
{
    const char *path = t.shown.c_str();
    hold_signals();
    Journal j;
    t.outcome = FileOutcome::failed;
    switch (journal_write(&j, t.dir, t.f.handle, t.f.id, t.name.c_str(), t.raw, t.f.size)) {
    case JournalWrite::ok: {
        converted.insert(t.f.id);
        t.touched = true;
        ConvertResult r = t.result = convert(t.f.handle, path, t.raw, &t.adh, t.f.size);
        if (r == ConvertResult::converted) {
            t.outcome = FileOutcome::done;
            report_turn(t); // its line on stable storage before the journal goes
            runlog_flush();
        }
        if (r == ConvertResult::converted || after_failure(t, j, r))
            journal_remove(&j);
        break;
    }
    case JournalWrite::denied:
    case JournalWrite::failed:
        say(MSG_NO_JOURNAL, path);
        break;
    case JournalWrite::unread:
        say(MSG_READING, path);
        break;
    case JournalWrite::stopped:
        say(MSG_RESTORED, path);
        break;
    }
    close_turn(t);
    release_signals();
}

// One entry on its own: checks, question, conversion.
static FileOutcome handle_one(const Match &m)
{
    Turn t;
    t.m = &m;
    t.shown = printable(m.path);
    examine(t, {});
    output_capture(&t.rep.text);
    say_bytes(t.said.data(), t.said.size());
    bool abort = false;
    bool yes = t.go && ask(t.shown.c_str(), t.adh, &abort);
    t.rep.declined = t.go && !yes && !abort;
    if (yes) {
        std::string said;
        if (unchanged(said, t)) {
            convert_one(t);
        } else {
            say_bytes(said.data(), said.size());
            t.outcome = FileOutcome::failed;
        }
    }
    close_turn(t); // nothing was written, or the recovery flushed what it wrote
    output_capture(nullptr);
    report_turn(t);
    return abort ? FileOutcome::aborted : t.outcome;
}

FileOutcome handle_match(const Match &m) { return handle_one(m); }

// ---- batches: many files made durable together

// A batch holds at most this many files to convert (each stays open and
// locked until the batch's journal is gone) and ends once their samples
// pass this many bytes.
constexpr std::size_t batch_files = journal_max_files;
constexpr std::int64_t batch_bytes = std::int64_t(64) << 20;
// Entries looked at ahead in all, so that texts are not held back long.
constexpr std::size_t batch_turns = 1000;

// The samples of every converted file of the batch on stable storage: one
// flush of the file system, or where that fails, file by file, so that each
// failure is said for its own file and that file undone.
static bool durable(std::vector<Turn *> &files, Journal &j)
{
    if (files.size() > 1 && fileops->sync_fs(files[0]->f.handle))
        return true;
    bool keep = false;
    std::vector<Turn *> whole;
    for (Turn *t : files) {
        if (fileops->flush(t->f.handle)) {
            whole.push_back(t);
            continue;
        }
        output_capture(&t->rep.text);
        say(MSG_WRITING, t->shown.c_str());
        keep = !after_failure(*t, j, ConvertResult::unflushed) || keep;
        output_capture(nullptr);
    }
    files = whole;
    return !keep;
}

// A file of the batch that a held signal left before its conversion: its
// in-progress mark (mark_all) gives way to its own header again, on stable
// storage before the journal goes. False if that failed: the journal stays
// and the next run puts the file back.
static bool unmark(Turn &t)
{
    return fileops->seek(t.f.handle, 0) && fileops->write(t.f.handle, t.raw, adh_size) == adh_size &&
           fileops->flush(t.f.handle);
}

// The batch's files converted in their order, each after the texts of its
// checks, as far as the samples; a held signal leaves the rest as they were.
// Returns false if a journal must stay.
static bool convert_in_turn(std::vector<Turn> &batch, Journal &j, std::vector<Turn *> &done)
{
    bool stop = false, keep = false;
    for (Turn &t : batch) {
        output_capture(&t.rep.text);
        say_bytes(t.said.data(), t.said.size());
        if (t.go && (stop = stop || stop_requested())) {
            keep = !unmark(t) || keep;
        } else if (t.go) {
            converted.insert(t.f.id);
            t.touched = true;
            ConvertResult r = t.result = convert(t.f.handle, t.shown.c_str(), t.raw, &t.adh, t.f.size, false, t.marked);
            if (r == ConvertResult::converted)
                done.push_back(&t);
            else
                keep = !after_failure(t, j, r) || keep;
        }
        output_capture(nullptr);
    }
    return !keep;
}

// The samples made durable together, the headers finished, made durable
// again. Returns false if a journal must stay.
static bool finish_all(std::vector<Turn *> &done, Journal &j)
{
    bool keep = !durable(done, j);
    std::vector<Turn *> headed;
    for (Turn *t : done) {
        if (finish_header(t->f.handle, t->adh)) {
            headed.push_back(t);
            continue;
        }
        output_capture(&t->rep.text);
        say(MSG_HEADER_WRITE);
        keep = !after_failure(*t, j, ConvertResult::unflushed) || keep;
        output_capture(nullptr);
    }
    return durable(headed, j) && !keep;
}

// The in-progress marks of the files to convert, on stable storage
// together before any sample changes. A file whose mark fails here writes
// and flushes its own at its turn.
static void mark_all(std::vector<Turn> &batch)
{
    std::vector<Turn *> marked;
    for (Turn &t : batch)
        if (t.go && write_mark(t.f.handle, t.adh))
            marked.push_back(&t);
    if (marked.size() > 1 && fileops->sync_fs(marked[0]->f.handle)) {
        for (Turn *t : marked)
            t->marked = true;
        return;
    }
    for (Turn *t : marked)
        t->marked = fileops->flush(t->f.handle);
}

// A gathered batch: its journal committed, its files marked, converted,
// made durable and finished, the journal removed, the files closed;
// signals held from the commit to the end.
static void run_batch(std::vector<Turn> &batch, Journal &j)
{
    bool any = false;
    for (const Turn &t : batch)
        any = any || t.go;
    if (any)
        hold_signals();
    if (any && journal_commit(&j) != JournalWrite::ok)
        for (Turn &t : batch)
            if (t.go) {
                note(t.said, MSG_NO_JOURNAL, t.shown.c_str());
                t.go = false;
                t.outcome = FileOutcome::failed;
            }
    journal_abandon(&j); // nothing to convert, or the commit failed
    mark_all(batch);
    std::vector<Turn *> done;
    bool whole = convert_in_turn(batch, j, done);
    if (!done.empty())
        whole = finish_all(done, j) && whole;
    for (Turn &t : batch) // the batch's lines on stable storage before its journal goes
        report_turn(t);
    runlog_flush();
    if (whole)
        journal_remove(&j);
    for (Turn &t : batch)
        close_turn(t);
    if (any)
        release_signals();
}

// Adds a file to convert to the batch's journal (begun with the first).
static void join_journal(Turn &t, Journal &j, bool first)
{
    JournalWrite r = first ? journal_begin(&j, t.dir) : JournalWrite::ok;
    if (r == JournalWrite::ok)
        r = journal_add(&j, t.f.handle, t.f.id, t.name.c_str(), t.raw, t.f.size);
    t.jfile = j.files.size() - 1;
    if (r != JournalWrite::ok) {
        note(t.said, r == JournalWrite::unread ? MSG_READING : MSG_NO_JOURNAL, t.shown.c_str());
        t.go = false, t.outcome = FileOutcome::failed;
    }
}

// Looks ahead from ms[i] and gathers a batch: stops before a file in
// another folder, before a key waiting (the abort test must come at its
// file's turn), and when the batch is full. Returns the index after it.
static std::size_t gather(const std::vector<Match> &ms, std::size_t i, std::vector<Turn> &batch, Journal &j)
{
    std::set<FileId> ours;
    std::int64_t bytes = 0;
    std::size_t files = 0;
    std::string folder, name, jfolder; // jfolder: the folder of the batch's journal
    for (; i < ms.size() && files < batch_files && bytes < batch_bytes && batch.size() < batch_turns; i++) {
        if (!batch.empty() && console_keywaiting())
            break;
        if (!batch.empty() && !ours.empty() && ms[i].kind == MatchKind::file &&
            (!fileops->real_path(ms[i].path.c_str(), &folder, &name) || folder != jfolder))
            break;
        batch.emplace_back();
        Turn &t = batch.back();
        t.m = &ms[i];
        t.shown = printable(ms[i].path);
        examine(t, ours);
        if (t.go && !unchanged(t.said, t))
            t.go = false, t.outcome = FileOutcome::failed;
        if (t.go && !ours.empty() && !journal_has_room(j, t.f.size, t.adh.lenpnt, t.name.size())) {
            carried = std::move(t.said); // the journal is full: the file begins the next batch
            close_turn(t);
            batch.pop_back();
            break;
        }
        if (t.go && ours.empty())
            jfolder = t.folder;
        if (t.go)
            join_journal(t, j, ours.empty());
        if (t.go) {
            ours.insert(t.f.id);
            files++;
            bytes += t.f.size;
        } else {
            close_turn(t); // nothing of it changes: its lock is not needed
        }
    }
    return i;
}

FileOutcome handle_matches(const std::vector<Match> &ms)
{
    FileOutcome worst = FileOutcome::done;
    for (std::size_t i = 0; i < ms.size();) {
        FileOutcome o = FileOutcome::done;
        if (!prms.yes || console_keywaiting()) { // a question or an abort test waits for the user
            o = handle_one(ms[i++]);
        } else {
            std::vector<Turn> batch;
            Journal j;
            i = gather(ms, i, batch, j);
            run_batch(batch, j);
            for (const Turn &t : batch)
                if (t.outcome == FileOutcome::failed)
                    o = FileOutcome::failed;
        }
        if (o == FileOutcome::aborted)
            return o;
        if (o == FileOutcome::failed)
            worst = o;
    }
    return worst;
}
