#include "journal.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_set>
#include <vector>

#include "console.h"
#include "content.h"
#include "convert.h"
#include "filename.h"
#include "fingerprint.h"
#include "header.h"
#include "journal_format.h"
#include "samples.h"

namespace {

// Adding files' records while their chunks are fingerprinted: each file's
// record, then its prints chunk by chunk, in order.
struct Adding {
    Journal *j;
    std::vector<JournalInput> *in;
    std::size_t next_file = 0; // whose file record comes next
};

} // namespace

// ---- names and tags

bool journal_file_name(const std::string &name, bool *tmp)
{
    std::size_t plen = std::strlen(journal_prefix);
    *tmp = name.size() == plen + 20 && name.compare(plen + 16, 4, ".tmp") == 0;
    if (name.size() != plen + 16 + (*tmp ? 4 : 0) || name.compare(0, plen, journal_prefix) != 0)
        return false;
    for (std::size_t i = plen; i < plen + 16; i++)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

void journal_remove_leftover(folderhandle d, const std::string &name)
{
    EntryInfo st;
    if (!fileops->stat_at(d, name.c_str(), &st) || !st.regular || !fileops->trusts(st.owner, ""))
        return;
    OpenedFile f;
    std::string owner;
    if (!fileops->open_at(d, name.c_str(), true, &f, &owner))
        return;
    if (f.id == st.id && owner == st.owner && fileops->lock(f.handle) == LockResult::locked)
        fileops->remove_at(d, name.c_str());
    fileops->close(f.handle);
}

static std::string tag_name(std::uint64_t tag)
{
    static const char hex[] = "0123456789abcdef";
    std::string s = journal_prefix;
    for (int i = 15; i >= 0; i--)
        s += hex[(tag >> (4 * i)) & 15];
    return s;
}

// Every journal's tag drawn afresh: knowing one journal's name tells nothing
// of the names of the run's next journals, so nobody can make them first.
// The tags of the run are kept to tell its own journals.
static std::uint64_t next_tag(JournalTags *tags)
{
    std::random_device own; // a journal of no run's draws from its own
    std::random_device &rd = tags ? tags->draw : own;
    for (;;) {
        std::uint64_t seed[3] = {std::uint64_t(rd()) << 32 | rd(), std::uint64_t(rd()) << 32 | rd(),
                                 std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count())};
        std::uint64_t tag = fingerprint(reinterpret_cast<const unsigned char *>(seed), sizeof seed);
        if (!tags || tags->used.insert(tag).second)
            return tag;
    }
}

bool journal_ours(const JournalTags &tags, const std::string &name)
{
    bool tmp;
    if (tags.used.empty() || !journal_file_name(name, &tmp))
        return false;
    return tags.used.count(std::strtoull(name.c_str() + std::strlen(journal_prefix), nullptr, 16)) != 0;
}

static std::uint64_t now_ns()
{
    return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
}

std::int64_t units_of(std::int32_t lenpnt)
{
    return (area_bytes(lenpnt) + std::int64_t(unit_bytes) - 1) / std::int64_t(unit_bytes);
}

std::int64_t saturated_sum(std::int64_t a, std::int64_t b)
{
    if (b > 0 && a > INT64_MAX - b)
        return INT64_MAX;
    if (b < 0 && a < INT64_MIN - b)
        return INT64_MIN;
    return a + b;
}

std::int64_t journal_allowance(std::int64_t size, std::size_t name_len)
{
    return saturated_sum(size > 0 ? size / 50 : 0, std::int64_t(name_len) + allowance_per_file);
}

// The bytes one file adds to a journal: its file record, its prints (one
// record per chunk) and room for a cancel.
static std::int64_t file_cost(std::int32_t lenpnt, std::size_t name_len)
{
    const std::int64_t small = std::int64_t(record_head + 8);
    std::int64_t area = area_bytes(lenpnt), chunks = (area + std::int64_t(chunk_bytes) - 1) / std::int64_t(chunk_bytes);
    return small + std::int64_t(file_fixed + name_len) + chunks * (small + 16) + 8 * units_of(lenpnt) + small + 4 +
           small + std::int64_t(times_len);
}

constexpr std::int64_t end_cost = record_head + 4 + 8;

// ---- the signal's way out: a journal still under its temporary name goes

static folderhandle pending_dir;
static char pending_tmp[64];
static volatile std::sig_atomic_t pending_set;

static void remove_pending_tmp()
{
    if (pending_set) {
        pending_set = 0;
        fileops->remove_at(pending_dir, pending_tmp);
    }
}

static void note_pending(const Journal &j)
{
    pending_set = 0;
    pending_dir = j.dir;
    std::snprintf(pending_tmp, sizeof pending_tmp, "%s", j.tmp.c_str());
    pending_set = 1;
    at_fatal_signal(remove_pending_tmp);
}

// ---- buffered writing of a journal

static void drain(Journal &w)
{
    std::int64_t at = w.bytes - std::int64_t(w.buf.size());
    if (w.ok && !w.buf.empty()) {
        w.ok = fileops->write_at(w.h, at, w.buf.data(), w.buf.size()) == w.buf.size();
        w.full = !w.ok && fileops->out_of_room();
    }
    w.buf.clear();
}

static void add_record(Journal &w, std::uint32_t type, const unsigned char *payload, std::size_t len)
{
    if (w.buf.size() + record_head + len + 8 > (64u << 10))
        drain(w);
    std::size_t at = w.buf.size();
    w.buf.resize(at + record_head + len + 8);
    unsigned char *r = w.buf.data() + at;
    put32(r, type);
    put32(r + 4, std::uint32_t(len));
    put64(r + 8, w.tag);
    std::memcpy(r + record_head, payload, len);
    put64(r + record_head + len, fingerprint(r, record_head + len));
    w.bytes += std::int64_t(record_head + len + 8);
}

static void add_head(Journal &w, std::uint64_t created, bool undo)
{
    unsigned char head[head_bytes] = {};
    std::memcpy(head, magic, 8);
    put32(head + 8, version);
    put32(head + 12, std::uint32_t(head_bytes));
    put64(head + 16, w.tag);
    put64(head + 24, created);
    put32(head + 32, undo ? head_undo : 0);
    put64(head + 56, fingerprint(head, 56));
    w.buf.insert(w.buf.end(), head, head + head_bytes);
    w.bytes += std::int64_t(head_bytes);
}

static void add_file(Journal &w, std::uint32_t number, const JournalFile &f, const char *name)
{
    std::size_t nlen = std::strlen(name);
    std::vector<unsigned char> p(file_fixed + nlen);
    put32(&p[0], number);
    put32(&p[4], std::uint32_t(unit_bytes));
    put64(&p[8], f.id.volume);
    put64(&p[16], f.id.index);
    put64(&p[24], std::uint64_t(f.size));
    put32(&p[32], std::uint32_t(f.lenpnt));
    put16(&p[36], f.delta);
    put16(&p[38], std::uint16_t(nlen));
    std::memcpy(&p[40], f.raw, adh_size);
    std::memcpy(&p[file_fixed], name, nlen);
    add_record(w, rec_file, p.data(), p.size());
    if (!f.times.kept)
        return;
    unsigned char t[times_len] = {};
    put32(t, number);
    put64(t + 8, std::uint64_t(f.times.before));
    put64(t + 16, std::uint64_t(f.times.after));
    add_record(w, rec_times, t, sizeof t);
}

// The prints of one chunk, c its place in the file's sample area.
static void add_prints(Journal &w, std::size_t number, const PrintChunk &c)
{
    std::vector<unsigned char> p(16 + 8 * c.prints.size());
    put32(&p[0], std::uint32_t(number));
    put32(&p[4], std::uint32_t(c.prints.size()));
    put64(&p[8], std::uint64_t(c.at - sample_offset) / unit_bytes);
    for (std::size_t k = 0; k < c.prints.size(); k++)
        put64(&p[16 + 8 * k], c.prints[k]);
    add_record(w, rec_prints, p.data(), p.size());
}

// The file's records so far are void: its samples could not be read, or a
// held signal came.
void journal_cancel(Journal *j, std::size_t number)
{
    unsigned char cancel[4];
    put32(cancel, std::uint32_t(number));
    add_record(*j, rec_cancel, cancel, sizeof cancel);
    j->files[number].id = FileId{0, 0};
}

static void cancel_file(Journal &w, JournalInput &f, JournalWrite why)
{
    journal_cancel(&w, f.number);
    f.result = why;
}

static JournalWrite journal_try_begin(Journal *j, folderhandle dir, bool undo, JournalTags *tags);

JournalWrite journal_begin(Journal *j, folderhandle dir, bool undo, JournalTags *tags)
{
    // Another run that takes an unlocked .tmp for a leftover locks it before
    // it removes it: a journal that finds its own name locked is that
    // leftover, and starts again under the next name.
    for (int attempt = 0;; attempt++) {
        JournalWrite r = journal_try_begin(j, dir, undo, tags);
        if (r != JournalWrite::failed || !j->lost || attempt == 2)
            return r;
    }
}

static JournalWrite journal_try_begin(Journal *j, folderhandle dir, bool undo, JournalTags *tags)
{
    j->dir = dir;
    j->tag = next_tag(tags);
    j->name = tag_name(j->tag);
    j->tmp = j->name + ".tmp";
    j->lost = false;
    j->live = false;
    j->ok = true;
    j->full = false;
    j->buf.clear();
    j->bytes = 0;
    j->planned = std::int64_t(head_bytes);
    j->planned_files = 0;
    j->allowance = allowance_base;
    j->files.clear();
    bool denied = false;
    FileId made;
    if (!fileops->create_at(dir, j->tmp.c_str(), &j->h, &made, &denied)) {
        bool full = !denied && fileops->out_of_room();
        return denied ? JournalWrite::denied : full ? JournalWrite::full : JournalWrite::failed;
    }
    // Locked, it is no leftover for any other run; but one may have taken
    // it for one between the create and the lock, and removed it.
    EntryInfo now;
    if (fileops->lock(j->h) == LockResult::held || !fileops->stat_at(dir, j->tmp.c_str(), &now) ||
        !(now.id == made)) {
        fileops->close(j->h);
        j->lost = true;
        return JournalWrite::failed;
    }
    j->open = true;
    note_pending(*j);
    add_head(*j, now_ns(), undo);
    return JournalWrite::ok;
}

bool journal_has_room(const Journal &j, std::int64_t size, std::int32_t lenpnt, std::size_t name_len)
{
    return j.files.size() + j.planned_files < journal_max_files &&
           j.planned + file_cost(lenpnt, name_len) + end_cost <=
               saturated_sum(j.allowance, journal_allowance(size, name_len));
}

std::int64_t journal_bytes_for(std::int32_t lenpnt, std::size_t name_len)
{
    return std::int64_t(head_bytes) + file_cost(lenpnt, name_len) + end_cost;
}

void journal_plan(Journal *j, std::int64_t size, std::int32_t lenpnt, std::size_t name_len)
{
    j->planned += file_cost(lenpnt, name_len);
    j->allowance = saturated_sum(j->allowance, journal_allowance(size, name_len));
    j->planned_files++;
}

static void records_up_to(Adding &a, std::size_t k)
{
    std::vector<JournalInput> &in = *a.in;
    for (; a.next_file <= k && a.next_file < in.size(); a.next_file++)
        add_file(*a.j, std::uint32_t(in[a.next_file].number), a.j->files[in[a.next_file].number], in[a.next_file].name);
}

// A window of chunks done: their records, or a file's cancel; a held
// signal (looked at once a window) cancels every file still to come.
static bool took_window(void *ctx, const PrintChunk *done, std::size_t n)
{
    Adding &a = *static_cast<Adding *>(ctx);
    bool stop = stop_requested();
    for (std::size_t k = 0; k < n; k++) {
        const PrintChunk &c = done[k];
        JournalInput &f = (*a.in)[c.file];
        records_up_to(a, c.file);
        if (f.result != JournalWrite::ok)
            continue;
        if (stop) {
            cancel_file(*a.j, f, JournalWrite::stopped);
        } else if (!c.ok) {
            cancel_file(*a.j, f, JournalWrite::unread);
        } else {
            add_prints(*a.j, f.number, c);
            if (f.groups)
                f.groups->push_back(group_digest(c.prints.data(), c.prints.size()));
        }
    }
    if (!stop)
        return true;
    records_up_to(a, a.in->size());
    for (JournalInput &f : *a.in)
        if (f.result == JournalWrite::ok && f.number >= a.in->front().number)
            cancel_file(*a.j, f, JournalWrite::stopped);
    return false;
}

void journal_add_files(Journal *j, std::vector<JournalInput> &in)
{
    std::vector<PrintChunk> chunks;
    for (std::size_t k = 0; k < in.size(); k++) {
        JournalInput &f = in[k];
        ADH adh;
        adh_decode(f.raw, &adh);
        JournalFile jf;
        jf.id = f.id;
        jf.size = f.size;
        jf.lenpnt = adh.lenpnt;
        jf.delta = delta_to(other_coding(adh.ictln));
        jf.mode = f.mode;
        jf.times = f.times;
        std::memcpy(jf.raw, f.raw, adh_size);
        if (f.groups)
            f.groups->clear();
        f.number = j->files.size();
        f.result = JournalWrite::ok;
        j->files.push_back(jf);
        if (j->planned_files > 0)
            j->planned_files--;
        else
            journal_plan(j, f.size, adh.lenpnt, std::strlen(f.name));
        std::int64_t area = area_bytes(adh.lenpnt);
        for (std::int64_t at = 0; at < area; at += std::int64_t(chunk_bytes)) {
            PrintChunk c;
            c.h = f.h, c.at = sample_offset + at, c.file = k;
            c.tally = f.tally, c.coding = adh.ictln, c.count = f.count;
            c.bytes = std::size_t(std::min<std::int64_t>(area - at, std::int64_t(chunk_bytes)));
            chunks.push_back(c);
        }
    }
    Adding a{j, &in};
    if (print_chunks(chunks, took_window, &a))
        records_up_to(a, in.size());
}

JournalWrite journal_add(Journal *j, filehandle h, const FileId &id, const char *name,
                         const unsigned char *raw, std::int64_t size, std::uint32_t mode)
{
    std::vector<JournalInput> one(1);
    one[0].h = h, one[0].id = id, one[0].name = name, one[0].raw = raw, one[0].size = size;
    one[0].mode = mode;
    journal_add_files(j, one);
    return one[0].result;
}

void journal_abandon(Journal *j)
{
    if (!j->open)
        return;
    fileops->remove_at(j->dir, j->tmp.c_str());
    pending_set = 0;
    fileops->close(j->h);
    j->open = false;
}

// Flushed under the temporary name, then renamed, then flushed again and
// the folder flushed: under its final name a journal is always whole. The
// second flush is for FAT and exFAT: Linux writes a renamed file's new
// folder entry with no length and no first cluster, and fills them in
// only when the file itself is written back, which a flush of the folder
// does not do; a power cut after the commit would leave an empty journal
// beside marked files. It stays open (and so locked) until then, so that
// no other run takes it for a leftover.
JournalWrite journal_commit(Journal *j)
{
    unsigned char end[4];
    put32(end, std::uint32_t(j->files.size()));
    add_record(*j, rec_end, end, sizeof end);
    drain(*j);
    std::uint32_t readers = 0044;
    for (const JournalFile &f : j->files)
        readers &= f.mode;
    // Where the mode cannot be set the journal stays its owner's alone.
    fileops->set_readers(j->h, readers);
    // A delayed allocation may find the disk full only at the flush, and a
    // folder may need a block more for the new name.
    if (j->ok && !fileops->flush(j->h))
        j->ok = false, j->full = fileops->out_of_room();
    if (j->ok && !fileops->rename_at(j->dir, j->tmp.c_str(), j->name.c_str()))
        j->ok = false, j->full = fileops->out_of_room();
    if (!j->ok) {
        journal_abandon(j);
        return j->full ? JournalWrite::full : JournalWrite::failed;
    }
    pending_set = 0;
    bool flushed = fileops->flush(j->h) && fileops->flush_folder(j->dir);
    if (!flushed)
        fileops->remove_at(j->dir, j->name.c_str());
    j->open = false;
    if (!fileops->close(j->h) || !flushed)
        return JournalWrite::failed;
    j->live = true;
    return JournalWrite::ok;
}

JournalWrite journal_write(Journal *j, folderhandle dir, filehandle h, const FileId &id,
                           const char *name, const unsigned char *raw, std::int64_t size, std::uint32_t mode)
{
    JournalWrite r = journal_begin(j, dir);
    if (r == JournalWrite::ok)
        r = journal_add(j, h, id, name, raw, size, mode);
    if (r == JournalWrite::ok)
        return journal_commit(j);
    journal_abandon(j);
    return r;
}

bool journal_remove(Journal *j)
{
    if (!j->live)
        return true;
    j->live = false;
    return fileops->remove_at(j->dir, j->name.c_str());
}
