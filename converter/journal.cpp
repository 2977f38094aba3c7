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
#include "dirsearch.h"
#include "filename.h"
#include "fingerprint.h"
#include "samples.h"

// ---- the format (all numbers little-endian)
//
// head, 64 bytes: magic (its second byte is not 'N', so no reader takes it
//   for a recording), version, head size, tag, creation time in ns, flags
//   (4 bytes: 1, written by an undo), zeros, and at 56 the fingerprint of
//   bytes 0-55;
// then records: type, payload length (4 bytes each), the tag (8), the
//   payload, and the fingerprint of all before it in the record (8).
//   file:   number, unit size, volume, index, size, lenpnt, delta, name
//           length, the original 98 header bytes, 6 zeros, the name;
//   prints: file number, count, first unit, then count fingerprints;
//   end:    number of files;
//   cancel: a file number whose records are void (its samples could not be
//           read, a held signal came, or they do not fit its coding);
//   times:  file number, 4 zeros, the file's modification time as the
//           conversion found it and the time it is given once converted
//           (8 bytes each, signed, in the platform's units: mtime in
//           fileio.h). Only right after its file record, and only from a
//           run that gives times back (--keep-time, an undo): a journal of
//           any other run is as before it.
//   A reader takes what follows this format and no other record type.

static const unsigned char magic[8] = {0x89, 'S', 'F', 'J', 'R', 'N', 'L', '\n'};
constexpr std::uint32_t version = 1;
constexpr std::size_t head_bytes = 64;
constexpr std::size_t record_head = 16;
constexpr std::uint32_t rec_file = 1, rec_prints = 2, rec_end = 3, rec_cancel = 4, rec_times = 5;
constexpr std::size_t times_len = 24;
constexpr std::size_t file_fixed = 144;
constexpr std::size_t max_name = 4096;    // longer than any name a platform allows
constexpr std::size_t max_record = 1u << 20; // more than any record the writer makes
constexpr std::int64_t allowance_base = 4096;
constexpr std::int64_t allowance_per_file = 512; // a file's records beyond its prints
constexpr std::uint32_t head_undo = 1; // a flag of the head

namespace {

// Adding files' records while their chunks are fingerprinted: each file's
// record, then its prints chunk by chunk, in order.
struct Adding {
    Journal *j;
    std::vector<JournalInput> *in;
    std::size_t next_file = 0; // whose file record comes next
};

// Sequential reading through one buffer, so that a journal of any length
// costs constant memory and few calls.
struct Reader {
    filehandle h;
    std::int64_t start = 0; // file offset of buf[0]
    std::size_t len = 0;    // bytes in buf
    unsigned char buf[64 << 10];
};

} // namespace

static void put16(unsigned char *p, std::uint16_t v) { p[0] = v & 0xFF, p[1] = v >> 8; }
static void put32(unsigned char *p, std::uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
static void put64(unsigned char *p, std::uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
static std::uint16_t get16(const unsigned char *p) { return std::uint16_t(p[0] | p[1] << 8); }
static std::uint32_t get32(const unsigned char *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
static std::uint64_t get64(const unsigned char *p) { return get32(p) | std::uint64_t(get32(p + 4)) << 32; }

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
static std::unordered_set<std::uint64_t> tags_used;

static std::uint64_t next_tag()
{
    static std::random_device rd;
    for (;;) {
        std::uint64_t seed[3] = {std::uint64_t(rd()) << 32 | rd(), std::uint64_t(rd()) << 32 | rd(),
                                 std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count())};
        std::uint64_t tag = fingerprint(reinterpret_cast<const unsigned char *>(seed), sizeof seed);
        if (tags_used.insert(tag).second)
            return tag;
    }
}

void journal_forget() { tags_used.clear(); }

bool journal_ours(const std::string &name)
{
    bool tmp;
    if (tags_used.empty() || !journal_file_name(name, &tmp))
        return false;
    return tags_used.count(std::strtoull(name.c_str() + std::strlen(journal_prefix), nullptr, 16)) != 0;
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

unsigned char journal_sample_buf[chunk_bytes]; // the recording's samples, a chunk at a time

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

static bool for_undo; // the journals of this run are an undo's

void journal_for_undo(bool on) { for_undo = on; }

bool journal_undo_run() { return for_undo; }

static void add_head(Journal &w, std::uint64_t created)
{
    unsigned char head[head_bytes] = {};
    std::memcpy(head, magic, 8);
    put32(head + 8, version);
    put32(head + 12, std::uint32_t(head_bytes));
    put64(head + 16, w.tag);
    put64(head + 24, created);
    put32(head + 32, for_undo ? head_undo : 0);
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

static JournalWrite journal_try_begin(Journal *j, folderhandle dir);

JournalWrite journal_begin(Journal *j, folderhandle dir)
{
    // Another run that takes an unlocked .tmp for a leftover locks it before
    // it removes it: a journal that finds its own name locked is that
    // leftover, and starts again under the next name.
    for (int attempt = 0;; attempt++) {
        JournalWrite r = journal_try_begin(j, dir);
        if (r != JournalWrite::failed || !j->lost || attempt == 2)
            return r;
    }
}

static JournalWrite journal_try_begin(Journal *j, folderhandle dir)
{
    j->dir = dir;
    j->tag = next_tag();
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
    add_head(*j, now_ns());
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
        jf.delta = delta_to(adh.ictln == coding_2s ? coding_offset : coding_2s);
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

// ---- reading journals back

static bool read_at(filehandle h, std::int64_t at, void *buf, std::size_t n)
{
    return fileops->read_at(h, at, buf, n) == n;
}

// n bytes at `at` into out (n at most the buffer's size).
static bool take(Reader &r, std::int64_t at, unsigned char *out, std::size_t n)
{
    if (at < r.start || at + std::int64_t(n) > r.start + std::int64_t(r.len)) {
        r.start = at;
        r.len = fileops->read_at(r.h, at, r.buf, sizeof r.buf);
        if (n > r.len)
            return false;
    }
    std::memcpy(out, r.buf + (at - r.start), n);
    return true;
}

static bool read_head(Reader &r, JournalHead *head)
{
    unsigned char h[head_bytes];
    if (!take(r, 0, h, head_bytes) || std::memcmp(h, magic, 8) != 0 || get32(h + 8) != version ||
        get64(h + 56) != fingerprint(h, 56))
        return false;
    head->tag = get64(h + 16);
    head->created = get64(h + 24);
    head->undo = (get32(h + 32) & head_undo) != 0;
    return true;
}

static EntrySummary summary_of(const unsigned char *p, std::size_t nlen, std::int64_t at)
{
    EntrySummary e;
    e.number = get32(p);
    e.id.volume = get64(p + 8);
    e.id.index = get64(p + 16);
    e.size = std::int64_t(get64(p + 24));
    e.lenpnt = std::int32_t(get32(p + 32));
    e.delta = get16(p + 36);
    e.raw_hash = fingerprint(p + 40, adh_size);
    e.name_hash = fingerprint(p + file_fixed, nlen);
    e.at = at;
    return e;
}

// The records after the head, checked as they stream by: file records whole
// (with their fingerprint), the others by their place. Returns false for
// what is no journal.
static bool read_records(Reader &r, std::uint64_t tag, std::int64_t length, std::vector<EntrySummary> &out,
                         std::size_t first, EntryFilter keep, void *ctx, bool *dropped)
{
    std::vector<unsigned char> rec(record_head + file_fixed + max_name + 8);
    std::int64_t at = head_bytes, allowed = allowance_base;
    std::uint32_t files = 0, last = 0; // the records so far, the last one's type
    std::string name;
    while (at + std::int64_t(record_head) <= length) {
        unsigned char *h = rec.data();
        if (!take(r, at, h, record_head) || get64(h + 8) != tag)
            break; // never flushed: the journal ends here
        std::uint32_t type = get32(h), len = get32(h + 4);
        std::int64_t next = at + std::int64_t(record_head + len + 8);
        if (len > max_record)
            return false;
        if (type == rec_file || type == rec_cancel || type == rec_end || type == rec_times) {
            if (len > file_fixed + max_name || !take(r, at + std::int64_t(record_head), h + record_head, len + 8) ||
                get64(h + record_head + len) != fingerprint(h, record_head + len))
                break;
        }
        const unsigned char *p = h + record_head;
        if (type == rec_end)
            return next <= allowed && length <= allowed;
        if (type == rec_file) {
            std::size_t nlen = len >= file_fixed ? get16(p + 38) : 0;
            if (len != file_fixed + nlen || get32(p) != files || get32(p + 4) != unit_bytes ||
                files == journal_max_files)
                return false;
            name.assign(reinterpret_cast<const char *>(p + file_fixed), nlen);
            if (!is_plain_name(name)) // a name reaching out of its folder: no journal of ours
                return false;
            EntrySummary e = summary_of(p, nlen, at);
            EntryTake take = keep ? keep(ctx, e, name) : EntryTake::keep;
            allowed = saturated_sum(allowed, journal_allowance(take == EntryTake::no_file ? 0 : e.size, nlen));
            if (take == EntryTake::keep)
                out.push_back(e);
            else
                *dropped = true;
            files++;
        } else if (type == rec_cancel) {
            for (std::size_t i = first; len == 4 && i < out.size(); i++)
                if (out[i].number == get32(p))
                    out.erase(out.begin() + long(i--));
        } else if (type == rec_times) { // of the file just recorded, once
            if (last != rec_file || len != times_len || get32(p) != files - 1 || get32(p + 4) != 0)
                return false;
        } else if (type != rec_prints || files == 0) {
            return false;
        }
        if (next > allowed)
            return false;
        last = type;
        at = next;
    }
    return true;
}

bool journal_summaries(filehandle f, JournalHead *head, std::vector<EntrySummary> *out, EntryFilter keep, void *ctx,
                       bool *dropped)
{
    static Reader r; // one journal at a time, and never in a handler
    r.h = f;
    r.start = 0, r.len = 0;
    std::int64_t length;
    std::size_t first = out->size();
    bool left_out = false;
    if (!fileops->size(f, &length) || !read_head(r, head) ||
        !read_records(r, head->tag, length, *out, first, keep, ctx, &left_out)) {
        out->resize(first);
        return false;
    }
    if (dropped)
        *dropped = left_out;
    return true;
}

// The times record that may follow e's file record (where its prints
// would begin): taken, and the prints found after it. False for one that
// is no times record of e's.
static bool times_after(filehandle f, const JournalHead &head, JournalEntry *e)
{
    unsigned char r[record_head + times_len + 8];
    if (!read_at(f, e->prints_at, r, record_head) || get64(r + 8) != head.tag || get32(r) != rec_times)
        return true; // none: its prints, or the journal's end
    if (get32(r + 4) != times_len ||
        !read_at(f, e->prints_at + std::int64_t(record_head), r + record_head, times_len + 8) ||
        get64(r + record_head + times_len) != fingerprint(r, record_head + times_len) ||
        get32(r + record_head) != e->number)
        return false;
    e->times.kept = true;
    e->times.before = std::int64_t(get64(r + record_head + 8));
    e->times.after = std::int64_t(get64(r + record_head + 16));
    e->prints_at += std::int64_t(sizeof r);
    return true;
}

bool journal_entry_at(filehandle f, const JournalHead &head, const EntrySummary &s, JournalEntry *e)
{
    unsigned char h[record_head];
    if (!read_at(f, s.at, h, record_head) || get64(h + 8) != head.tag || get32(h) != rec_file)
        return false;
    std::uint32_t len = get32(h + 4);
    if (len < file_fixed || len > file_fixed + max_name)
        return false;
    std::vector<unsigned char> rec(record_head + len + 8);
    std::memcpy(rec.data(), h, record_head);
    if (!read_at(f, s.at + std::int64_t(record_head), rec.data() + record_head, len + 8) ||
        get64(rec.data() + record_head + len) != fingerprint(rec.data(), record_head + len))
        return false;
    const unsigned char *p = rec.data() + record_head;
    std::size_t nlen = get16(p + 38);
    if (len != file_fixed + nlen)
        return false;
    EntrySummary again = summary_of(p, nlen, s.at);
    if (!(again.id == s.id) || again.size != s.size || again.number != s.number || again.lenpnt != s.lenpnt ||
        again.delta != s.delta || again.raw_hash != s.raw_hash || again.name_hash != s.name_hash)
        return false;
    e->tag = head.tag, e->created = head.created, e->undo = head.undo;
    e->number = s.number, e->id = s.id, e->size = s.size, e->lenpnt = s.lenpnt, e->delta = s.delta;
    std::memcpy(e->raw, p + 40, adh_size);
    e->name.assign(reinterpret_cast<const char *>(p + file_fixed), nlen);
    e->prints_at = s.at + std::int64_t(record_head + len + 8);
    e->times = FileTimes();
    return times_after(f, head, e);
}

bool journal_entries(filehandle f, std::vector<JournalEntry> *out)
{
    JournalHead head;
    std::vector<EntrySummary> sums;
    if (!journal_summaries(f, &head, &sums))
        return false;
    for (const EntrySummary &s : sums) {
        JournalEntry e;
        if (!journal_entry_at(f, head, s, &e))
            return false;
        out->push_back(e);
    }
    return true;
}

void prints_begin(PrintReader *p, filehandle journal, const JournalEntry &e)
{
    p->h = journal;
    p->e = &e;
    p->at = e.prints_at;
    p->next = 0;
    p->pos = p->count = 0;
}

bool prints_next(PrintReader *p, std::uint64_t *fp)
{
    if (p->pos == p->count) {
        unsigned char head[record_head];
        if (!read_at(p->h, p->at, head, record_head) || get64(head + 8) != p->e->tag || get32(head) != rec_prints)
            return false;
        std::uint32_t len = get32(head + 4);
        if (len < 24 || len > max_record)
            return false;
        p->rec.resize(record_head + len + 8);
        std::memcpy(p->rec.data(), head, record_head);
        if (!read_at(p->h, p->at + std::int64_t(record_head), p->rec.data() + record_head, len + 8) ||
            get64(p->rec.data() + record_head + len) != fingerprint(p->rec.data(), record_head + len))
            return false;
        const unsigned char *q = p->rec.data() + record_head;
        p->count = get32(q + 4);
        if (get32(q) != p->e->number || get64(q + 8) != p->next || p->count == 0 || len != 16 + 8 * p->count)
            return false;
        p->at += std::int64_t(p->rec.size());
        p->pos = 0;
    }
    *fp = get64(p->rec.data() + record_head + 16 + 8 * p->pos);
    p->pos++;
    p->next++;
    return true;
}
