#include "batch.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <thread>
#include <string>

#include "check.h"
#include "console.h"
#include "convert.h"
#include "flushes.h"
#include "journal.h"
#include "look.h"
#include "messages.h"
#include "output.h"
#include "pool.h"
#include "recovery.h"
#include "runlog.h"
#include "run.h"
#include "turn.h"

// A batch holds at most this many files to convert (each stays open and
// locked until the batch's journal is gone) and ends once their samples
// pass this many bytes.
constexpr std::size_t batch_files = journal_max_files;
constexpr std::int64_t batch_bytes = std::int64_t(256) << 20;
// Entries looked at ahead in all, so that texts are not held back long.
constexpr std::size_t batch_turns = 2000;

namespace {

// A file of a batch to settle (settle_turn), and the batch's journal.
struct Settle {
    Turn *t;
    Journal *j;
    bool *keep; // a journal must stay
};

// The header writes of a batch's files, shared by the worker pool: the
// target header (finish) or the in-progress mark; ok[k] for files[k].
struct HeaderWrites {
    const std::vector<Turn *> *files;
    bool finish;
    std::vector<char> ok;
};

} // namespace

// The files a batch may hold open: as many as it may have, short of half
// of what the process may open (two batches may be open at once; the run's
// own files and folders and the looks ahead keep a margin).
static std::size_t files_allowed()
{
    std::size_t allowed = open_files_allowed(), margin = 64 + look_window();
    return allowed > 2 * batch_files + margin ? batch_files : allowed > margin + 64 ? (allowed - margin) / 2 : 16;
}

// The same, worked out once a run.
static std::size_t most_files(Run &run)
{
    if (run.batch.most == 0)
        run.batch.most = files_allowed();
    return run.batch.most;
}

std::size_t batch_open_files() { return 2 * files_allowed() + 64 + look_window(); }

static std::vector<ToFlush> to_flush(const std::vector<Turn *> &files)
{
    std::vector<ToFlush> v;
    for (const Turn *t : files)
        v.push_back({t->f.handle, t->f.id});
    return v;
}

// After a flush of converted files (ok[k] for files[k]): each file whose
// writes are not known to be on stable storage is said and undone, and
// files keeps the others. Returns false if a journal must stay.
static bool settle_flushed(std::vector<Turn *> &files, Journal &j, const std::vector<char> &ok)
{
    bool keep = false;
    std::vector<Turn *> whole;
    for (std::size_t k = 0; k < files.size(); k++) {
        Turn *t = files[k];
        if (ok[k]) {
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

// The samples of every converted file of the batch on stable storage: one
// flush of each file system they lie on, or where that fails, file by file,
// so that each failure is said for its own file and that file undone.
static bool durable(std::vector<Turn *> &files, Journal &j)
{
    return settle_flushed(files, j, flush_together(to_flush(files)));
}

// What becomes of one file of the batch that was not converted whole:
// untouched (a signal came first), its mark goes again; else its failure
// is said and undone. Runs in the file's turn of the output.
static void settle_turn(ConvertJob &c, void *ctx)
{
    Settle &s = *static_cast<Settle *>(ctx);
    Turn &t = *s.t;
    if (c.result != ConvertResult::untouched) {
        *s.keep = !after_failure(t, *s.j, c.result) || *s.keep;
        return;
    }
    if (fileops->write_at(t.f.handle, 0, t.header.raw, adh_size) != adh_size || !fileops->flush(t.f.handle)) {
        say(MSG_DAMAGED_RETRY, t.shown.c_str());
        t.outcome = FileOutcome::failed;
        *s.keep = true;
    } else if (!give_time(t, false, true)) { // the mark's writes changed it
        *s.keep = true;
    }
}

// The batch's files converted as far as the samples, their chunks shared
// by the worker pool, each file's texts after those of its checks and in
// its turn; a held signal leaves the files not begun as they were.
// Returns false if a journal must stay.
static bool convert_in_turn(Run &run, std::vector<Turn> &batch, Journal &j, std::vector<Turn *> &done)
{
    bool keep = false;
    std::vector<ConvertJob> jobs(batch.size());
    std::vector<Settle> settles(batch.size());
    std::vector<std::string> spokens(batch.size());
    std::vector<ConvertJob *> all;
    for (std::size_t k = 0; k < batch.size(); k++) {
        Turn &t = batch[k];
        ConvertJob &c = jobs[k];
        c.before = &(spokens[k] = spoken(t.said, t.extras));
        t.rep.text = t.said; // its own texts, then what it says as it is converted
        c.capture = &t.rep.text;
        if (to_convert(t)) {
            c.h = t.f.handle, c.fname = t.shown.c_str(), c.raw = t.header.raw, c.adh = &t.adh, c.size = t.f.size;
            c.marked = t.marked;
            c.groups = run.record.active ? &t.groups : nullptr;
            c.status = &run.status;
            settles[k] = {&t, &j, &keep};
            c.then = settle_turn, c.ctx = &settles[k];
        }
        all.push_back(&c);
    }
    convert_files(all);
    for (std::size_t k = 0; k < batch.size(); k++) {
        if (!to_convert(batch[k]) || jobs[k].result == ConvertResult::untouched)
            continue;
        batch[k].result = jobs[k].result;
        begin_conversion(run, batch[k]);
        if (jobs[k].result == ConvertResult::converted)
            done.push_back(&batch[k]);
    }
    return !keep;
}

static void header_task(void *ctx, std::size_t k, int)
{
    HeaderWrites &w = *static_cast<HeaderWrites *>(ctx);
    const Turn &t = *(*w.files)[k];
    w.ok[k] = w.finish ? finish_header(t.f.handle, t.adh) : write_mark(t.f.handle, t.adh);
}

static std::vector<char> write_all(const std::vector<Turn *> &files, bool finish)
{
    HeaderWrites w{&files, finish, std::vector<char>(files.size(), 0)};
    pool_run(files.size(), header_task, &w);
    return w.ok;
}

// The target headers of the files whose samples are on stable storage;
// *headed, those written. Returns false if a journal must stay.
static bool write_headers(std::vector<Turn *> &done, Journal &j, std::vector<Turn *> &headed)
{
    bool keep = false;
    std::vector<char> ok = write_all(done, true);
    for (std::size_t k = 0; k < done.size(); k++) {
        Turn *t = done[k];
        if (ok[k]) {
            headed.push_back(t);
            continue;
        }
        output_capture(&t->rep.text);
        say(MSG_HEADER_WRITE);
        keep = !after_failure(*t, j, ConvertResult::unflushed) || keep;
        output_capture(nullptr);
    }
    return !keep;
}

// The samples made durable together, the headers finished, made durable
// again. Returns false if a journal must stay.
static bool finish_all(std::vector<Turn *> &done, Journal &j)
{
    bool whole = durable(done, j);
    std::vector<Turn *> headed;
    whole = write_headers(done, j, headed) && whole;
    whole = durable(headed, j) && whole;
    return times_given(headed) && whole;
}

// The in-progress marks of the files to convert written; *marked, those
// written, to be flushed before any sample changes.
static void write_marks(std::vector<Turn> &batch, std::vector<Turn *> &marked)
{
    std::vector<Turn *> go;
    for (Turn &t : batch)
        if (to_convert(t))
            go.push_back(&t);
    std::vector<char> ok = write_all(go, false);
    for (std::size_t k = 0; k < go.size(); k++)
        if (ok[k])
            marked.push_back(go[k]);
}

// The marks on stable storage (ok[k] for marked[k], by a flush that reached
// its file system). A file whose mark is not known to be there writes and
// flushes its own at its turn.
static void marks_flushed(std::vector<Turn *> &marked, const std::vector<char> &ok)
{
    for (std::size_t k = 0; k < marked.size(); k++)
        marked[k]->marked = ok[k] != 0;
}

static void mark_all(std::vector<Turn> &batch)
{
    std::vector<Turn *> marked;
    write_marks(batch, marked);
    marks_flushed(marked, flush_together(to_flush(marked)));
}

static bool any_to_convert(const std::vector<Turn> &batch)
{
    for (const Turn &t : batch)
        if (to_convert(t))
            return true;
    return false;
}

// The batch's journal on stable storage, or none of its files converted.
static void commit(std::vector<Turn> &batch, Journal &j)
{
    JournalWrite w = any_to_convert(batch) ? journal_commit(&j) : JournalWrite::ok;
    if (w != JournalWrite::ok)
        for (Turn &t : batch)
            if (to_convert(t)) {
                note(t.said, journal_write_text(w), t.shown.c_str());
                t.stage = Stage::refused;
                t.outcome = FileOutcome::failed;
            }
    journal_abandon(&j); // nothing to convert, or the commit failed
}

// The end of a batch: its lines on stable storage before its journal goes
// (if whole), its files closed.
static void end_batch(Run &run, std::vector<Turn> &batch, Journal &j, bool whole)
{
    for (Turn &t : batch)
        report_turn(run, t);
    runlog_flush(run.record);
    if (whole)
        journal_remove(&j);
    for (Turn &t : batch)
        close_turn(run, t);
}

static bool failed_in(const std::vector<Turn> &batch)
{
    for (const Turn &t : batch)
        if (turn_failed(t))
            return true;
    return false;
}

// A gathered batch on one thread: its journal committed, its files marked,
// converted, made durable and finished, the journal removed, the files
// closed; signals held from the commit to the end.
static void run_batch(Run &run, std::vector<Turn> &batch, Journal &j)
{
    bool any = any_to_convert(batch);
    if (any)
        hold_signals();
    commit(batch, j);
    mark_all(batch);
    std::vector<Turn *> done;
    bool whole = convert_in_turn(run, batch, j, done);
    if (!done.empty())
        whole = finish_all(done, j) && whole;
    end_batch(run, batch, j, whole);
    if (any)
        release_signals();
}

// ---- batches that overlap (with the worker pool)
//
// While a converted batch's samples go to the disk (a flush of each file
// system they lie on, on a thread of its own), the next batch is gathered
// and its journal committed; then the first batch's target headers and the
// next one's marks reach the disk together, with one flush of each file
// system that holds them: a flush of one file system is never taken for
// another's. The order for each file stays the same: journal, mark,
// samples, header, the journal's removal. Signals are held from the first
// commit until no batch is left.

static void start_flush(BatchPending &p)
{
    keep_folder(p.folder, true);
    std::vector<ToFlush> files = to_flush(p.done);
    p.flush = std::thread([&p, files] { p.flushed = flush_together(files); });
}

// The pending batch's samples on stable storage, then its target headers
// written; *headed, those written.
static void pending_headers(BatchPending &p, std::vector<Turn *> &headed)
{
    p.flush.join();
    bool whole = settle_flushed(p.done, p.j, p.flushed);
    p.whole = write_headers(p.done, p.j, headed) && whole && p.whole;
}

// The pending batch's headers and another batch's marks on stable storage
// together, one flush of each file system that holds them (file by file
// where it fails); then the pending batch ends.
static bool end_pending(Run &run, std::vector<Turn *> &headed, std::vector<Turn *> &marked)
{
    BatchPending &p = *run.batch.pending;
    std::vector<Turn *> both = headed;
    both.insert(both.end(), marked.begin(), marked.end());
    std::vector<char> ok = flush_together(to_flush(both));
    auto marks = ok.begin() + std::ptrdiff_t(headed.size());
    p.whole = settle_flushed(headed, p.j, std::vector<char>(ok.begin(), marks)) && p.whole;
    p.whole = times_given(headed) && p.whole;
    marks_flushed(marked, std::vector<char>(marks, ok.end()));
    end_batch(run, p.batch, p.j, p.whole);
    keep_folder(p.folder, false);
    bool failed = failed_in(p.batch);
    run.batch.pending.reset();
    return failed;
}

static void close_spare(Run &run)
{
    close_looks(run.census, run.batch.spare.looks);
    run.batch.spare.ms = nullptr;
}

bool end_batches(Run &run)
{
    close_spare(run);
    if (!run.batch.pending)
        return false;
    std::vector<Turn *> headed, none;
    pending_headers(*run.batch.pending, headed);
    bool failed = end_pending(run, headed, none);
    release_signals();
    return failed;
}

// A gathered batch while another may be pending; it is left pending in
// turn. Returns true if a file of the batch that ended here failed.
static bool overlap_batch(Run &run, std::vector<Turn> &batch, Journal &j)
{
    std::unique_ptr<BatchPending> &pending = run.batch.pending;
    bool any = any_to_convert(batch), held = any || pending;
    if (any && !pending)
        hold_signals();
    commit(batch, j);
    bool failed = false;
    if (pending) {
        std::vector<Turn *> headed, marked;
        pending_headers(*pending, headed);
        write_marks(batch, marked);
        failed = end_pending(run, headed, marked);
    } else {
        mark_all(batch);
    }
    std::vector<Turn *> done;
    bool whole = convert_in_turn(run, batch, j, done);
    if (done.empty()) {
        end_batch(run, batch, j, whole);
        if (held)
            release_signals();
        return failed || failed_in(batch);
    }
    pending.reset(new BatchPending);
    for (const Turn &t : batch)
        if (t.stage == Stage::converting || to_convert(t)) // the batch's journal's files
            pending->folder = t.folder;
    pending->batch = std::move(batch); // the turns stay where they are
    pending->j = std::move(j);
    pending->done = std::move(done);
    pending->whole = whole;
    start_flush(*pending);
    if (stop_requested()) // the run ends: nothing more begins
        failed = end_batches(run) || failed;
    return failed;
}

// The batch's files to convert join its journal, their fingerprints
// computed together by the worker pool; a file whose samples cannot be
// read is left out, said. With --check their words are tallied in the
// same read, and a file whose samples do not fit its header's coding is
// left out too: its records are void, and it is never marked; so is an
// undo's file whose content, by the same read, is no longer as its log's
// hash says. A file whose time --keep-time cannot set is refused first.
static void join_journal(Run &run, std::vector<Turn> &batch, Journal &j)
{
    std::vector<JournalInput> in;
    std::vector<Turn *> of;
    for (Turn &t : batch)
        if (to_convert(t) && !take_time(run, t, &t.said)) { // its time cannot be kept: refused, said
            t.stage = Stage::refused;
            close_turn(run, t);
        } else if (to_convert(t)) {
            JournalInput f;
            f.h = t.f.handle, f.id = t.f.id, f.name = t.name.c_str(), f.raw = t.header.raw, f.size = t.f.size;
            f.mode = t.f.mode;
            journal_input(run, t, &f);
            if (to_check(run, t))
                f.tally = &t.rep.samples, f.count = run.count;
            in.push_back(f);
            of.push_back(&t);
        }
    journal_add_files(&j, in);
    for (std::size_t k = 0; k < in.size(); k++) {
        Turn &t = *of[k];
        t.jfile = in[k].number;
        if (in[k].result == JournalWrite::ok) {
            if (in[k].tally)
                take_tally(t, t.rep.samples);
            if (to_convert(t) && !content_as_logged(run, t, &t.said)) // an undo's file changed since: refused, said
                t.stage = Stage::refused;
            if (to_convert(t))
                continue;
            journal_cancel(&j, t.jfile); // at odds with its header, or changed since: refused, said
        } else if (in[k].result == JournalWrite::stopped) { // nothing of it changed: not reached
            t.stage = Stage::unreached;
        } else {
            note(t.said, journal_write_text(in[k].result), t.shown.c_str()), t.outcome = FileOutcome::failed;
            t.stage = Stage::refused;
        }
        close_turn(run, t);
    }
}

// --check: files already in the wanted coding have their samples read
// together, a few at a time (they stay open until then), and are closed.
constexpr std::size_t checks_at_once = 64;

static void check_waiting(Run &run, std::vector<Turn> &batch, std::vector<std::size_t> &waiting)
{
    std::vector<CheckFile> files(waiting.size());
    for (std::size_t k = 0; k < waiting.size(); k++) {
        const Turn &t = batch[waiting[k]];
        files[k].h = t.f.handle, files[k].lenpnt = t.adh.lenpnt, files[k].coding = t.adh.ictln;
        files[k].count = run.count;
    }
    check_files(files);
    for (std::size_t k = 0; k < waiting.size(); k++) {
        take_check(batch[waiting[k]], files[k]);
        close_turn(run, batch[waiting[k]]);
    }
    waiting.clear();
}

// Looks ahead from ms[i] and gathers a batch: stops before a file in
// another folder, before a key waiting (the abort test must come at its
// file's turn), and when the batch is full. Returns the index after it.
static std::size_t gather(Run &run, const std::vector<Match> &ms, std::size_t i, std::vector<Turn> &batch,
                          Journal &j)
{
    BatchSpare &spare = run.batch.spare;
    const std::size_t most = most_files(run);
    std::set<FileId> ours;
    std::int64_t bytes = 0;
    std::size_t files = 0;
    std::string name;
    RunFolder *jfolder = nullptr;      // the folder of the batch's journal
    std::vector<Look> looks;           // taken ahead at ms[from...]
    std::vector<std::size_t> waiting;  // turns open for their check (--check)
    std::size_t from = i;
    if (spare.ms == &ms && spare.from <= i && i < spare.from + spare.looks.size()) {
        looks = std::move(spare.looks);
        from = spare.from;
    }
    close_spare(run);
    for (; i < ms.size() && files + waiting.size() < most && bytes < batch_bytes && batch.size() < batch_turns; i++) {
        if (!batch.empty() && console_keywaiting())
            break;
        if (i - from == looks.size()) {
            close_looks(run.census, looks);
            std::size_t room = std::min(most - files - waiting.size(), batch_turns - batch.size());
            from = i;
            take_looks(run.census, ms, i, std::min({look_window(), ms.size() - i, room}), LookFor::convert, looks,
                       &run.turns.converted);
        }
        RunFolder *at = nullptr; // where the path leads after the look: examine checks that it holds the file
        if (!batch.empty() && !ours.empty() && ms[i].kind == MatchKind::file &&
            (at = match_folder(run.folders, ms[i], &name)) != jfolder)
            break;
        lock_first(looks, i - from);
        batch.emplace_back();
        Turn &t = batch.back();
        t.m = &ms[i];
        t.shown = printable(ms[i].path);
        if (at)
            t.folder = at, t.name = name;
        examine(run, t, ours, &looks[i - from]); // no key is waiting: no abort test, nothing to read again
        if (to_convert(t) && !ours.empty() && !journal_has_room(j, t.f.size, t.adh.lenpnt, t.name.size())) {
            carry_texts(run, t); // the journal is full: the file begins the next batch
            close_turn(run, t);
            batch.pop_back();
            break;
        }
        if (to_convert(t) && ours.empty()) { // the first file to convert begins the journal
            jfolder = t.folder;
            JournalWrite w = journal_begin(&j, folder_handle(t.folder), run.undo.active, &run.journals);
            if (w != JournalWrite::ok) {
                note(t.said, journal_write_text(w), t.shown.c_str());
                t.stage = Stage::refused, t.outcome = FileOutcome::failed;
            }
        }
        if (to_convert(t)) {
            journal_plan(&j, t.f.size, t.adh.lenpnt, t.name.size());
            ours.insert(t.f.id);
            files++;
            bytes += t.f.size;
        } else if (to_check(run, t)) {
            waiting.push_back(batch.size() - 1);
            if (waiting.size() == checks_at_once)
                check_waiting(run, batch, waiting);
        } else {
            close_turn(run, t); // nothing of it changes: its lock is not needed
        }
    }
    if (!waiting.empty())
        check_waiting(run, batch, waiting);
    if (i < from + looks.size()) { // for the next batch
        spare.ms = &ms, spare.from = from;
        spare.looks = std::move(looks);
    } else {
        close_looks(run.census, looks);
    }
    if (!ours.empty())
        join_journal(run, batch, j);
    return i;
}

std::size_t run_batch_from(Run &run, const std::vector<Match> &ms, std::size_t i, bool *failed)
{
    std::vector<Turn> batch;
    batch.reserve(std::min(most_files(run), ms.size() - i)); // no copy of a full batch while it grows
    Journal j;
    i = gather(run, ms, i, batch, j);
    if (pool_threads() > 1) {
        *failed = overlap_batch(run, batch, j);
        return i;
    }
    run_batch(run, batch, j);
    *failed = failed_in(batch);
    return i;
}
