/*
 * Opens files on the worker pool before their turn, locks them or asks after their lock, and reads
 * their headers. A batch gets its looks in one round from take_looks, while a survey moves through
 * windows with look_ahead, look_at and finally look_end. Tasks write only to their own Look, and
 * the census is changed outside them, by the calling thread.
 */
#include "look.h"

#include <algorithm>
#include <utility>

#include "convert.h"
#include "journal.h"
#include "pool.h"
#include "samples.h"

std::size_t look_window() { return 256; }

bool lookable(const Match &m) { return m.kind == MatchKind::file && !is_journal_name(m.path); }

void take_look(const Match &m, LookFor why, Look *l, const ConvertedInRun *converted)
{
    *l = Look();
    if (!lookable(m))
        return;
    // A survey leaves l->lock at its default, held, so ours() is false for its looks and closing
    // them does not touch the census.
    if (why == LookFor::survey) {
        l->opened = fileops->open_ro(m.path.c_str(), m.id, m.follow, &l->f, &l->writable);
        if (l->opened)
            l->state = fileops->lock_query(l->f.handle);
    } else {
        l->opened = fileops->open_rw(m.path.c_str(), m.id, m.follow, &l->f);
        if (l->opened)
            l->lock = fileops->lock(l->f.handle);
    }
    // read under the lock; a file this run converted is not read again
    bool readable =
        why == LookFor::survey || (l->lock != LockResult::held && !(converted && converted->count(l->f.id)));
    if (l->opened && readable)
        l->header = read_header(l->f.handle);
}

// Ours: the lock is this handle's, or the file system keeps none.
static bool ours(const Look &l) { return l.opened && l.lock != LockResult::held; }

namespace {

struct LookRound {
    const std::vector<Match> *ms;
    std::size_t from;
    LookFor why;
    std::vector<Look> *looks;
    const ConvertedInRun *converted;
};

} // namespace

static void look_task(void *ctx, std::size_t i, int)
{
    LookRound &r = *static_cast<LookRound *>(ctx);
    take_look((*r.ms)[r.from + i], r.why, &(*r.looks)[i], r.converted);
}

void hold_looked(Census &census, const Look &l)
{
    if (ours(l))
        census_holds(census, l.f.id, true);
}

void take_looks(Census &census, const std::vector<Match> &ms, std::size_t from, std::size_t n, LookFor why,
                std::vector<Look> &looks, const ConvertedInRun *converted)
{
    looks.assign(n, Look());
    LookRound r{&ms, from, why, &looks, converted};
    pool_run(n, look_task, &r);
    if (why == LookFor::convert)
        for (const Look &l : looks)
            hold_looked(census, l);
}

void lock_first(std::vector<Look> &looks, std::size_t k)
{
    // Say looks 2 and 5 are two names of one file and the worker on 5 got the lock. With k = 2 the
    // whole looks are swapped, so 2 gets the locking handle with the header read under it, and 5
    // now reports held. If no later look has the lock, nothing changes.
    Look &first = looks[k];
    if (!first.opened || first.lock != LockResult::held)
        return;
    for (std::size_t j = k + 1; j < looks.size(); j++)
        if (ours(looks[j]) && looks[j].f.id == first.f.id) {
            std::swap(first, looks[j]);
            return;
        }
}

static void close_task(void *ctx, std::size_t i, int)
{
    Look &l = (*static_cast<std::vector<Look> *>(ctx))[i];
    if (l.opened)
        fileops->close(l.f.handle); // nothing was written through it
}

void close_looks(Census &census, std::vector<Look> &looks)
{
    // ours() needs the looks as they were, so the census is told before they are closed and
    // cleared.
    for (Look &l : looks)
        if (ours(l))
            census_holds(census, l.f.id, false);
    pool_run(looks.size(), close_task, &looks);
    looks.clear();
}

// ---- a window ahead

// The samples of a small file whose header a check would read them for,
// in the worker's buffer (a file the turn does not judge so is read for
// nothing, and its tally left unused).
static void tally_look(Look &l, int worker, bool count)
{
    if (!l.header.valid)
        return;
    const ADH &adh = l.header.adh;
    if (adh.bpack != 'N' || (adh.ictln != coding_2s && adh.ictln != coding_offset) || adh.lenpnt <= 0)
        return;
    // The area must fit the worker's buffer and lie wholly within the file. An area of 4000 bytes
    // needs a file of at least sample_offset + 4000 and gives 2000 words.
    std::size_t area = std::size_t(area_bytes(adh.lenpnt));
    if (area > chunk_bytes || l.f.size < sample_offset + std::int64_t(area))
        return;
    unsigned char *buf = pool_buffer(worker, chunk_bytes);
    if (fileops->read_at(l.f.handle, sample_offset, buf, area) != area)
        return;
    tally_words(buf, area / 2, adh.ictln, count, &l.tally);
    l.tallied = true;
}

static void ahead_task(void *ctx, std::size_t i, int worker)
{
    LookAhead &a = *static_cast<LookAhead *>(ctx);
    if (i < a.old.size()) {
        if (a.old[i].opened)
            fileops->close(a.old[i].f.handle);
        return;
    }
    // The indexes past the old window belong to the new one: with 256 old looks, task 299 takes
    // look 43, at ms[next_at + 43].
    i -= a.old.size();
    take_look((*a.ms)[a.next_at + i], LookFor::survey, &a.next[i]);
    if (a.check && a.next[i].opened)
        tally_look(a.next[i], worker, a.count);
}

// The next window begun, the one judged before it closed, on the pool.
static void post_next(LookAhead *a)
{
    // With 600 entries the windows begin at 0, 256 and 512, the last with 88 looks; after it n is
    // 0 and the round only closes old ones. Until wait_next, the tasks use next and old, so the
    // main thread must leave both alone.
    a->next_at = a->now_at + a->now.size();
    std::size_t n = std::min(look_window(), a->ms->size() - a->next_at);
    a->next.assign(n, Look());
    pool_post(a->old.size() + n, ahead_task, a);
    a->posted = true;
}

static void wait_next(LookAhead *a)
{
    if (a->posted)
        pool_wait();
    a->posted = false;
    a->old.clear();
}

void look_ahead(LookAhead *a, const std::vector<Match> &ms, bool check, bool count)
{
    a->ms = &ms;
    a->check = check, a->count = count;
    a->now.clear(), a->old.clear();
    a->now_at = 0;
    post_next(a);
}

Look &look_at(LookAhead *a, std::size_t i)
{
    // One call moves on by one window at most, and an i before now_at has no look any more. A
    // reference from the window before must not be used after the move, as its handle is being
    // closed.
    if (i >= a->now_at + a->now.size()) {
        wait_next(a);
        a->old = std::move(a->now); // judged: closed by the next round
        a->now = std::move(a->next);
        a->now_at = a->next_at;
        post_next(a);
    }
    return a->now[i - a->now_at];
}

std::size_t look_window_end(const LookAhead *a) { return a->now_at + a->now.size(); }

void look_end(Census &census, LookAhead *a)
{
    // The round under way may still be filling next, so it has to finish before the looks are
    // closed.
    wait_next(a);
    close_looks(census, a->now);
    close_looks(census, a->next);
}
