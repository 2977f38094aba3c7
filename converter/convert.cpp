#include "convert.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "console.h"
#include "content.h"
#include "header.h"
#include "messages.h"
#include "output.h"
#include "pool.h"
#include "samples.h"
#include "status.h"

const std::int64_t chunk_words = std::int64_t(chunk_bytes / 2);

static std::int64_t word_offset(std::int64_t word) { return sample_offset + 2 * word; }


// ---- one file's samples, as the workers share them

namespace {

// The state of one file's conversion while the pool works on its chunks.
struct Job {
    ConvertJob *in;               // the caller's file
    Lanes *lanes = nullptr;       // where its texts go, lane `lane` (none: straight out)
    std::size_t lane = 0;
    std::int64_t chunks = 0;      // of its sample area (0 for none)
    std::uint16_t delta = 0;      // toward the target
    std::mutex lock;              // the rest, shared by the workers
    bool started = false;         // its texts and its mark are out
    bool failed = false;          // a call failed: nothing more is taken
    bool undo_ok = true;          // a part-written chunk went back at once
    std::int64_t finished = 0;    // chunks done (the progress figures said)
    std::vector<char> done;       // per chunk: its words are converted on the file
};

// One convert_files: whether its chunks are still begun.
struct Round {
    std::atomic<bool> stopping{false};       // a held signal came: no chunk is begun
    bool finishing = false;                  // the rest of a file is done whatever comes
    std::atomic<std::int64_t> looked_at{0};  // when the pending signals were last looked at (ns)
};

// The tasks of a pool run: every chunk of every job, in order.
struct Plan {
    const std::vector<Job *> *jobs;
    Round *round;
    std::vector<std::pair<std::size_t, std::int64_t>> tasks; // job, chunk
};

} // namespace

// Whether a held signal is waiting, looked at once a millisecond at most:
// a batch of small files takes a chunk every few microseconds.
static bool signal_waiting(Round &r)
{
    std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    std::int64_t last = r.looked_at;
    if (now - last < 1000000 || !r.looked_at.compare_exchange_strong(last, now))
        return false;
    return stop_requested();
}

static std::int64_t words_of(const Job &j, std::int64_t c)
{
    std::int64_t left = j.in->adh->lenpnt - c * chunk_words;
    return left < chunk_words ? left : chunk_words;
}

// The progress figures of the blocks of chunk number c, printed in one go.
static void print_progress(const Job &j, std::int64_t c)
{
    std::int64_t lenpnt = j.in->adh->lenpnt, first = c * chunk_words, n = words_of(j, c);
    char text[chunk_blocks * 16];
    std::size_t len = 0;
    for (std::int64_t l = first; l < first + n; l += std::int64_t(block_words))
        len += std::size_t(std::snprintf(text + len, sizeof text - len, MSG_PROGRESS, long(l * 100 / lenpnt)));
    say_bytes(text, len);
}

// The texts said before a file's own, not collected: its capture holds
// what of them is its own already.
static void say_before(const ConvertJob &f)
{
    if (!f.before)
        return;
    std::string *into = output_captured();
    output_capture(nullptr);
    say_bytes(f.before->data(), f.before->size());
    output_capture(into);
}

// This thread says things for job j now: its lane, its capture.
static void enter(const Job &j)
{
    lanes_enter(j.lanes, j.lane);
    output_capture(j.in->capture);
}

// Writes ictln = value into the header bytes of adh.
static bool write_header(filehandle h, ADH adh, std::int16_t value)
{
    unsigned char header[adh_size];
    adh.ictln = value;
    adh_encode(&adh, header);
    return fileops->write_at(h, 0, header, adh_size) == adh_size;
}

bool finish_header(filehandle h, const ADH &adh) { return write_header(h, adh, adh.ictln); }

bool write_mark(filehandle h, const ADH &adh)
{
    return write_header(h, adh, std::int16_t(coding_mark + other_coding(adh.ictln)));
}

// The file's first texts and its mark on stable storage (unless the caller
// flushed it), before any of its chunks is touched. Under j.lock.
static void start(Job &j)
{
    ConvertJob &f = *j.in;
    j.started = true;
    say_before(f);
    say(MSG_CONVERTING, f.fname, other_coding_name(f.adh->ictln));
    bool mark_ok = f.marked || write_mark(f.h, *f.adh);
    f.adh->ictln = other_coding(f.adh->ictln);
    if (!mark_ok) {
        say(MSG_HEADER_WRITE);
        j.failed = true;
    } else if (!f.marked && !fileops->flush(f.h)) { // before any sample changes
        say(MSG_WRITING, f.fname);
        j.failed = true;
        f.result = ConvertResult::unflushed;
    }
}

static void fail(Job &j, const char *text)
{
    std::lock_guard<std::mutex> hold(j.lock);
    if (!j.failed)
        say(text, j.in->fname);
    j.failed = true;
}

// Chunk c of job j, with the buffer of `worker`.
static void do_chunk(Job &j, std::int64_t c, int worker)
{
    enter(j);
    {
        std::lock_guard<std::mutex> hold(j.lock);
        if (!j.started)
            start(j);
        if (j.failed)
            return;
    }
    ConvertJob &f = *j.in;
    std::int64_t n = j.chunks == 0 ? 0 : words_of(j, c), offset = word_offset(c * chunk_words);
    std::size_t bytes = std::size_t(2 * n);
    unsigned char *buf = pool_buffer(worker, chunk_bytes);
    if (bytes > 0) {
        if (fileops->read_at(f.h, offset, buf, bytes) != bytes)
            return fail(j, MSG_READING);
        add_words(buf, std::size_t(n), j.delta);
        std::size_t put = fileops->write_at(f.h, offset, buf, bytes);
        if (put != bytes) { // what reached the file goes back at once
            add_words(buf, (put + 1) / 2, std::uint16_t(-j.delta));
            bool back = put == 0 || fileops->write_at(f.h, offset, buf, put) == put;
            std::lock_guard<std::mutex> hold(j.lock);
            j.undo_ok = j.undo_ok && back;
            if (!j.failed)
                say(MSG_WRITING, f.fname);
            j.failed = true;
            return;
        }
        if (j.chunks > 1) // a batch's small files are flushed together anyway
            fileops->start_writeback(f.h, offset, std::int64_t(bytes));
        if (f.status)
            status_written(*f.status, std::int64_t(bytes));
        if (f.groups) // the record's hash, while the words are in hand
            (*f.groups)[std::size_t(c)] = bytes_digest(buf, bytes);
    }
    std::lock_guard<std::mutex> hold(j.lock);
    j.done[std::size_t(c)] = 1;
    if (j.failed)
        return;
    print_progress(j, j.finished); // the figures of as many chunks as are done
    if (++j.finished == (j.chunks == 0 ? 1 : j.chunks) && f.say_done) {
        say(MSG_DONE);
        if (f.status)
            status_file_converted(*f.status);
        f.result = ConvertResult::converted;
        if (j.lanes)
            lane_end(j.lanes, j.lane);
    }
}

static void chunk_task(void *ctx, std::size_t i, int worker)
{
    Plan &p = *static_cast<Plan *>(ctx);
    Job &j = *(*p.jobs)[p.tasks[i].first];
    Round &r = *p.round;
    if (!r.finishing && (r.stopping || signal_waiting(r))) { // a held signal: nothing more begins
        r.stopping = true;
        return;
    }
    do_chunk(j, p.tasks[i].second, worker);
}

static void run_chunks(Round &r, std::vector<Job *> &jobs, bool only_missing)
{
    Plan p;
    p.jobs = &jobs;
    p.round = &r;
    for (std::size_t k = 0; k < jobs.size(); k++)
        for (std::int64_t c = 0; c < (jobs[k]->chunks == 0 ? 1 : jobs[k]->chunks); c++)
            if (!only_missing || !jobs[k]->done[std::size_t(c)])
                p.tasks.emplace_back(k, c);
    std::string *mine = output_captured();
    pool_run(p.tasks.size(), chunk_task, &p);
    lanes_enter(nullptr, 0);
    output_capture(mine);
}

// ---- the undo of what a stopped or failed conversion changed

// Re-reads chunk c, converted, and converts it back; of a file cut short
// meanwhile, the words that still exist.
static bool unconvert_chunk(const Job &j, std::int64_t c)
{
    std::size_t bytes = std::size_t(2 * words_of(j, c));
    std::int64_t offset = word_offset(c * chunk_words);
    unsigned char *buf = pool_buffer(0, chunk_bytes);
    std::size_t got = fileops->read_at(j.in->h, offset, buf, bytes) / 2 * 2;
    add_words(buf, got / 2, std::uint16_t(-j.delta));
    return got > 0 && fileops->write_at(j.in->h, offset, buf, got) == got && got == bytes;
}

// Every converted chunk back (every one is tried even after one fails),
// on stable storage, and only then the original header: a file without
// the mark must be whole, whatever a crash keeps.
static bool undo(const Job &j)
{
    bool ok = j.undo_ok;
    for (std::int64_t c = 0; c < j.chunks; c++)
        if (j.done[std::size_t(c)])
            ok = unconvert_chunk(j, c) && ok;
    ok = fileops->flush(j.in->h) && ok;
    if (ok)
        ok = fileops->write_at(j.in->h, 0, j.in->raw, adh_size) == adh_size && fileops->flush(j.in->h);
    return ok; // on stable storage before the journal goes
}

// After the pool: a job stopped by a signal or failed is undone (or, when
// fewer words lie ahead than behind, a stopped one finished).
static void settle(Round &r, Job &j)
{
    ConvertJob &f = *j.in;
    enter(j);
    if (!j.started) { // a held signal came before it began: untouched
        say_before(f);
        f.result = ConvertResult::untouched;
        return;
    }
    std::int64_t behind = 0;
    for (std::int64_t c = 0; c < j.chunks; c++)
        behind += j.done[std::size_t(c)] ? words_of(j, c) : 0;
    bool complete = j.finished == (j.chunks == 0 ? 1 : j.chunks);
    if (!j.failed && !complete && behind > f.adh->lenpnt - behind) {
        std::vector<Job *> rest = {&j};
        r.finishing = true;
        run_chunks(r, rest, true); // the rest, whatever comes
        r.finishing = false;
        enter(j);
        complete = j.finished == j.chunks;
    }
    if (!j.failed && complete) {
        if (!f.say_done)
            f.result = ConvertResult::converted;
        return;
    }
    if (f.result == ConvertResult::unflushed) // the mark's flush: the caller judges the disk
        return;
    adh_decode(f.raw, f.adh);
    bool undone = undo(j);
    std::int64_t now;
    if (!fileops->size(f.h, &now)) { // whether it is whole cannot be told
        undone = false;
    } else if (now < f.size) { // every word that still exists is back: the header too
        if (!undone && fileops->write_at(f.h, 0, f.raw, adh_size) == adh_size)
            fileops->flush(f.h);
        f.result = ConvertResult::shortened;
        return;
    }
    if (undone)
        say(MSG_RESTORED, f.fname);
    f.result = undone ? ConvertResult::restored : ConvertResult::damaged;
}

void convert_files(std::vector<ConvertJob *> &files)
{
    std::vector<std::unique_ptr<Job>> owned;
    std::vector<Job *> jobs;
    std::string *mine = output_captured(); // the caller's, back at the end
    Lanes *lanes = files.size() > 1 ? lanes_open(files.size()) : nullptr;
    for (std::size_t k = 0; k < files.size(); k++) {
        if (!files[k]->adh) { // texts only, in their place
            lanes_enter(lanes, k);
            output_capture(files[k]->capture);
            say_before(*files[k]);
            if (lanes)
                lane_end(lanes, k);
            lanes_enter(nullptr, 0);
            output_capture(mine);
            continue;
        }
        owned.emplace_back(new Job);
        Job &j = *owned.back();
        j.in = files[k];
        j.lanes = lanes, j.lane = k;
        j.chunks = (area_bytes(files[k]->adh->lenpnt) + std::int64_t(chunk_bytes) - 1) / std::int64_t(chunk_bytes);
        j.done.assign(std::size_t(j.chunks == 0 ? 1 : j.chunks), 0);
        j.delta = delta_to(other_coding(files[k]->adh->ictln));
        if (files[k]->groups)
            files[k]->groups->assign(std::size_t(j.chunks), 0);
        files[k]->result = ConvertResult::untouched;
        jobs.push_back(&j);
        if (files[k]->start_now) {
            lanes_enter(lanes, k);
            start(j);
            lanes_enter(nullptr, 0);
        }
    }
    Round round;
    run_chunks(round, jobs, false);
    for (Job *j : jobs) {
        bool said_done = j->in->result == ConvertResult::converted && j->in->say_done;
        if (!said_done)
            settle(round, *j);
        if (j->in->result != ConvertResult::converted && j->in->then) {
            enter(*j);
            j->in->then(*j->in, j->in->ctx);
        }
        if (lanes)
            lane_end(lanes, j->lane);
    }
    lanes_enter(nullptr, 0);
    output_capture(mine);
    if (lanes)
        lanes_close(lanes);
}

ConvertResult convert(filehandle h, const char *fname, const unsigned char *raw, ADH *adh, std::int64_t size,
                      bool finish, bool marked, std::vector<std::uint64_t> *groups, StatusLine *status)
{
    ConvertJob f;
    f.h = h, f.fname = fname, f.raw = raw, f.adh = adh, f.size = size;
    f.marked = marked;
    f.groups = groups;
    f.status = status;
    f.say_done = !finish;
    f.start_now = true;
    f.capture = output_captured();
    std::vector<ConvertJob *> one = {&f};
    convert_files(one);
    if (f.result != ConvertResult::converted || !finish)
        return f.result;
    if (!fileops->flush(h)) {
        say(MSG_WRITING, fname);
        return ConvertResult::unflushed;
    }
    if (!write_header(h, *adh, adh->ictln)) {
        say(MSG_HEADER_WRITE);
        // the samples are converted and on stable storage, the mark may be
        // torn: the journal's undo judges what reached the disk
        return ConvertResult::unflushed;
    }
    if (!fileops->flush(h)) {
        say(MSG_WRITING, fname);
        return ConvertResult::unflushed;
    }
    say(MSG_DONE);
    if (status)
        status_file_converted(*status);
    return ConvertResult::converted;
}
