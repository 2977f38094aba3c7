// Reading journals back: their entries summed up as they stream by, an
// entry read again whole where it lies, its fingerprints unit by unit.
#include "journal.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dirsearch.h"
#include "fingerprint.h"
#include "journal_format.h"

namespace {

// Sequential reading through one buffer, so that a journal of any length
// costs constant memory and few calls.
struct Reader {
    filehandle h;
    std::int64_t start = 0; // file offset of buf[0]
    std::size_t len = 0;    // bytes in buf
    unsigned char buf[64 << 10];
};

} // namespace

// All or nothing: a short read counts as failure, so a record cut off by the end of the journal is
// never taken in part.
static bool read_at(filehandle h, std::int64_t at, void *buf, std::size_t n)
{
    return fileops->read_at(h, at, buf, n) == n;
}

// n bytes at `at` into out (n at most the buffer's size).
static bool take(Reader &r, std::int64_t at, unsigned char *out, std::size_t n)
{
    // The buffer is one window, replaced and not extended: a range that crosses its end is read
    // again from `at`. With start 0 and len 65536, 16 bytes at 65530 end at 65546, so the window
    // restarts at 65530. The first call finds len 0 and so loads it.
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
    // The fingerprint covers the 56 bytes before it, and no field is handed out until it matches.
    // Another version number is refused outright.
    if (!take(r, 0, h, head_bytes) || std::memcmp(h, magic, 8) != 0 || get32(h + 8) != version ||
        get64(h + 56) != fingerprint(h, 56))
        return false;
    head->tag = get64(h + 16);
    head->created = get64(h + 24);
    head->undo = (get32(h + 32) & head_undo) != 0;
    return true;
}

// p is the payload, past the record head, and must hold file_fixed + nlen bytes; `at` is where the
// record head lies. The scan and journal_entry_at both build their summary here, so the two can be
// compared field by field.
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
    // Room for the longest file record. A prints record may be longer, but only its 16-byte head
    // is ever taken into rec.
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
        // The length is bounded before the payload goes into rec. A record that fails here ends
        // the scan and keeps the entries before it, as a tail never flushed would. Prints are
        // stepped over unread; prints_next checks them.
        if (type == rec_file || type == rec_cancel || type == rec_end || type == rec_times) {
            if (len > file_fixed + max_name || !take(r, at + std::int64_t(record_head), h + record_head, len + 8) ||
                get64(h + record_head + len) != fingerprint(h, record_head + len))
                break;
        }
        const unsigned char *p = h + record_head;
        // An end record also holds the whole file's length to the allowance, so nothing large can
        // trail behind it. Without one, only the end of each record is held to it.
        if (type == rec_end)
            return next <= allowed && length <= allowed;
        if (type == rec_file) {
            // The name length is read only if the payload reaches that far; a shorter payload gets
            // 0 and fails the next test. A 9-byte name needs len 153.
            std::size_t nlen = len >= file_fixed ? get16(p + 38) : 0;
            // Numbers must run 0, 1, 2 without a gap, so `files` counts the entries that keep
            // leaves out as well.
            if (len != file_fixed + nlen || get32(p) != files || get32(p + 4) != unit_bytes ||
                files == journal_max_files)
                return false;
            name.assign(reinterpret_cast<const char *>(p + file_fixed), nlen);
            if (!is_plain_name(name)) // a name reaching out of its folder: no journal of ours
                return false;
            EntrySummary e = summary_of(p, nlen, at);
            EntryTake take = keep ? keep(ctx, e, name) : EntryTake::keep;
            // Raised before the test at the loop's end, so that a file's own record is covered by
            // what that file allows.
            allowed = saturated_sum(allowed, journal_allowance(take == EntryTake::no_file ? 0 : e.size, nlen));
            if (take == EntryTake::keep)
                out.push_back(e);
            else
                *dropped = true;
            files++;
        } else if (type == rec_cancel) {
            // Starts at first, so entries the caller already had in out are not touched. After an
            // erase i steps back to look at the same place again; from 0 it wraps round and the
            // loop's increment brings it back to 0. `files` is not lowered, so later numbers still
            // follow on.
            for (std::size_t i = first; len == 4 && i < out.size(); i++)
                if (out[i].number == get32(p))
                    out.erase(out.begin() + long(i--));
        } else if (type == rec_times) { // of the file just recorded, once
            // The test of `last` comes first: it refuses a second times record and makes sure that
            // files - 1 is not below zero.
            if (last != rec_file || len != times_len || get32(p) != files - 1 || get32(p + 4) != 0)
                return false;
        } else if (type != rec_prints || files == 0) {
            return false;
        }
        if (next > allowed)
            return false;
        last = type;
        // For prints cut short this may lie past length; the loop then ends and the journal is
        // still taken.
        at = next;
    }
    return true;
}

bool journal_summaries(filehandle f, JournalHead *head, std::vector<EntrySummary> *out, EntryFilter keep, void *ctx,
                       bool *dropped)
{
    std::unique_ptr<Reader> buffer(new Reader); // 64 KiB: not on the stack
    Reader &r = *buffer;
    r.h = f;
    std::int64_t length;
    std::size_t first = out->size();
    bool left_out = false;
    if (!fileops->size(f, &length) || !read_head(r, head) ||
        !read_records(r, head->tag, length, *out, first, keep, ctx, &left_out)) {
        // Entries are appended to out, so a failure cuts it back to what the caller brought.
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
    // From here on the record claims to be a times record of this journal, so a mismatch fails the
    // entry instead of meaning that there is none.
    if (get32(r + 4) != times_len ||
        !read_at(f, e->prints_at + std::int64_t(record_head), r + record_head, times_len + 8) ||
        get64(r + record_head + times_len) != fingerprint(r, record_head + times_len) ||
        get32(r + record_head) != e->number)
        return false;
    e->times.kept = true;
    e->times.before = std::int64_t(get64(r + record_head + 8));
    e->times.after = std::int64_t(get64(r + record_head + 16));
    // Steps over the whole record: 16 + 24 + 8 = 48 bytes.
    e->prints_at += std::int64_t(sizeof r);
    return true;
}

bool journal_entry_at(filehandle f, const JournalHead &head, const EntrySummary &s, JournalEntry *e)
{
    unsigned char h[record_head];
    if (!read_at(f, s.at, h, record_head) || get64(h + 8) != head.tag || get32(h) != rec_file)
        return false;
    std::uint32_t len = get32(h + 4);
    // The length is not yet covered by a checked fingerprint, so it is bounded before it sizes the
    // allocation.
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
    // A valid record at this offset is not enough: it must be the very one the scan summed up, its
    // name and original header compared by their hashes.
    EntrySummary again = summary_of(p, nlen, s.at);
    if (!(again.id == s.id) || again.size != s.size || again.number != s.number || again.lenpnt != s.lenpnt ||
        again.delta != s.delta || again.raw_hash != s.raw_hash || again.name_hash != s.name_hash)
        return false;
    e->tag = head.tag, e->created = head.created, e->undo = head.undo;
    e->number = s.number, e->id = s.id, e->size = s.size, e->lenpnt = s.lenpnt, e->delta = s.delta;
    std::memcpy(e->raw, p + 40, adh_size);
    e->name.assign(reinterpret_cast<const char *>(p + file_fixed), nlen);
    e->prints_at = s.at + std::int64_t(record_head + len + 8);
    // e may have been used before, and times_after sets the times only if it finds a record of
    // them.
    e->times = FileTimes();
    return times_after(f, head, e);
}

bool journal_entries(filehandle f, std::vector<JournalEntry> *out)
{
    JournalHead head;
    std::vector<EntrySummary> sums;
    if (!journal_summaries(f, &head, &sums))
        return false;
    // A second pass: each summary's offset leads back to its record, and one that no longer
    // matches fails the call.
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
    // Only the address is kept, so e must outlive the reader and stay where it is.
    p->e = &e;
    p->at = e.prints_at;
    p->next = 0;
    // Equal pos and count mean that no record is loaded, so the first prints_next reads one.
    p->pos = p->count = 0;
}

bool prints_next(PrintReader *p, std::uint64_t *fp)
{
    if (p->pos == p->count) {
        unsigned char head[record_head];
        if (!read_at(p->h, p->at, head, record_head) || get64(head + 8) != p->e->tag || get32(head) != rec_prints)
            return false;
        std::uint32_t len = get32(head + 4);
        // The least payload is 16 fixed bytes and one 8-byte fingerprint.
        if (len < 24 || len > max_record)
            return false;
        p->rec.resize(record_head + len + 8);
        std::memcpy(p->rec.data(), head, record_head);
        if (!read_at(p->h, p->at + std::int64_t(record_head), p->rec.data() + record_head, len + 8) ||
            get64(p->rec.data() + record_head + len) != fingerprint(p->rec.data(), record_head + len))
            return false;
        const unsigned char *q = p->rec.data() + record_head;
        p->count = get32(q + 4);
        // Records must follow on without a gap: if the first holds 100 fingerprints, the second
        // must give 100 as its first unit and have len 16 + 8 * count. Another file's number ends
        // the run.
        if (get32(q) != p->e->number || get64(q + 8) != p->next || p->count == 0 || len != 16 + 8 * p->count)
            return false;
        p->at += std::int64_t(p->rec.size());
        p->pos = 0;
    }
    *fp = get64(p->rec.data() + record_head + 16 + 8 * p->pos);
    p->pos++;
    // next counts units over the whole file, pos only within the loaded record.
    p->next++;
    return true;
}
