#include "census.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "convert.h"
#include "samples.h"

// ---- what a census keeps

enum class Found : unsigned char {
    unknown,   // not looked for yet
    busy,      // its file is held by another run: looked at again when the run reaches it
    marked,    // its file carries the mark: restored when the run reaches it
    whole,     // its file is whole and on stable storage: accounted for
    restored,  // put back by this run: accounted for
    elsewhere, // in the folder neither by identity nor by name with a fit (said)
    foreign,   // not for this run: another user's file, of a journal that counts for its owner's alone
};

struct Entry {
    EntrySummary s;
    FileId file = {}; // the file that accounts for it (busy, marked, whole, restored)
    Found found = Found::unknown;
    bool as_original = false; // whole: in the form the conversion began from
    bool said = false; // its note is out
};

struct JournalState {
    std::string name;
    EntryInfo listed;     // the file as listed (its owner, identity, size)
    bool all = false;     // counts for every file
    bool read = false;    // its entries are summed up
    bool valid = false;   // ... and it is a journal
    bool partial = false; // entries of it were left out when it was read: it stays
    bool gone = false;    // removed by this run, replaced or no journal after all
    bool held = false;    // an undo's that speaks for a file this undo is to convert: it goes at the run's end
    JournalHead head;
    filehandle h = -1;    // open while it is read and kept
    std::vector<Entry> entries;
};

struct FolderCensus {
    bool listed = false;
    std::int64_t stamp = 0;        // the folder's stamp when it was listed
    bool settled = false;          // ... old enough then that a later change must change it
    std::chrono::steady_clock::time_point when; // when it was listed
    std::vector<JournalState> journals;
    std::set<std::string> owners;  // whose journals this run reads in the folder
    bool scanned = false;          // names and hashes hold the folder's entries
    std::vector<FolderName> names; // sorted by index
    std::vector<std::uint64_t> hashes; // of the names, sorted
};

static std::map<RunFolder *, FolderCensus> censuses;
static std::set<FileId> held_by_us;
static std::size_t open_journals;
constexpr std::size_t open_journals_max = 64; // journals kept open, of every folder
constexpr std::size_t flush_window = 64;      // whole files held open at once, to be flushed together
constexpr std::int64_t stamp_grain = 3000000000; // ns: coarser than any folder's stamp (FAT: 2 s)
constexpr auto relist_every = std::chrono::milliseconds(50); // at most, while a stamp is too young to tell

void census_holds(const FileId &id, bool held)
{
    if (held)
        held_by_us.insert(id);
    else
        held_by_us.erase(id);
}

static std::uint64_t hash_of(const std::string &name)
{
    return fingerprint(reinterpret_cast<const unsigned char *>(name.data()), name.size());
}

static bool read_all(filehandle h, std::int64_t at, void *buf, std::size_t n)
{
    return fileops->read_at(h, at, buf, n) == n;
}

// ---- a file as it is, and whether an entry fits it

struct Seen {
    bool ok = false;     // header and size could be read
    bool marked = false; // the in-progress mark
    unsigned char now[adh_size] = {};
    std::int64_t size = 0;
};

static bool is_mark(std::int16_t ictln) { return ictln == coding_mark + coding_2s || ictln == coding_mark + coding_offset; }

static Seen seen_of(filehandle f)
{
    Seen s;
    s.ok = read_all(f, 0, s.now, adh_size) && fileops->size(f, &s.size);
    ADH adh;
    adh_decode(s.now, &adh);
    s.marked = s.ok && is_mark(adh.ictln);
    return s;
}

enum class Form { original, marked, target, none };

// The coding an entry converts from, by its delta; -1 for no delta a run writes.
static int original_coding(std::uint16_t delta)
{
    return delta == delta_to(coding_offset) ? coding_2s : delta == delta_to(coding_2s) ? coding_offset : -1;
}

// Which of the entry's three forms the header `now` is, judged by the
// summary: the header with its coding put back to the original must be
// the recorded one.
static Form form_of(const EntrySummary &e, const unsigned char *now)
{
    int from = original_coding(e.delta);
    if (from < 0)
        return Form::none;
    ADH adh;
    adh_decode(now, &adh);
    std::int16_t target = from == coding_2s ? coding_offset : coding_2s, was = adh.ictln;
    Form form = was == from ? Form::original
                : was == target ? Form::target
                : was == coding_mark + target ? Form::marked : Form::none;
    adh.ictln = std::int16_t(from);
    unsigned char raw[adh_size];
    adh_encode(&adh, raw);
    return form != Form::none && fingerprint(raw, adh_size) == e.raw_hash ? form : Form::none;
}

// The entry could describe the file as it is: a header a conversion could
// start from (its length the entry's, fitting the recorded size), the
// file's size, and the file's header in one of its three forms.
static bool fits(const EntrySummary &e, const unsigned char *now, std::int64_t size)
{
    if (form_of(e, now) == Form::none || e.size != size || e.lenpnt < 0)
        return false;
    ADH adh;
    adh_decode(now, &adh);
    return adh.bpack == 'N' && adh.lenpnt == e.lenpnt && (e.lenpnt == 0 || e.size >= sample_offset + area_bytes(e.lenpnt));
}

Units count_units(const JournalEntry &e, filehandle f, filehandle j, bool restore)
{
    Units c;
    PrintReader p;
    prints_begin(&p, j, e);
    std::int64_t area = area_bytes(e.lenpnt);
    std::uint16_t back = std::uint16_t(-e.delta);
    unsigned char unit[unit_bytes];
    unsigned char *buf = journal_sample_buf;
    for (std::int64_t done = 0; done < area && c.io_ok && c.covers;) {
        std::size_t n = std::size_t(area - done < std::int64_t(chunk_bytes) ? area - done : chunk_bytes);
        if (!read_all(f, sample_offset + done, buf, n)) {
            c.io_ok = false;
            break;
        }
        bool changed = false;
        for (std::size_t at = 0; at < n; at += unit_bytes) {
            std::size_t len = n - at < unit_bytes ? n - at : unit_bytes;
            std::uint64_t fp;
            if (!prints_next(&p, &fp)) {
                c.covers = false;
                break;
            }
            if (fingerprint(buf + at, len) == fp) {
                c.original++;
                continue;
            }
            std::memcpy(unit, buf + at, len);
            add_words(unit, len / 2, back);
            if (fingerprint(unit, len) != fp) {
                c.torn++;
                continue;
            }
            c.converted++;
            if (restore) {
                std::memcpy(buf + at, unit, len);
                changed = true;
            }
        }
        if (changed && c.io_ok && c.covers)
            c.io_ok = fileops->write_at(f, sample_offset + done, buf, n) == n;
        done += std::int64_t(n);
    }
    std::uint64_t extra;
    if (c.covers && c.io_ok && prints_next(&p, &extra))
        c.covers = false;
    return c;
}

// ---- listing a folder's journals

// A journal that a run left half-written when it ended (no other run holds
// it) is removed when a converting run first looks at its folder; only our
// own. It is locked first, so that a run that has just made it and not yet
// locked it finds it taken and begins another.
static void remove_leftover(folderhandle d, const std::string &name)
{
    OpenedFile f;
    std::string owner;
    if (!fileops->open_at(d, name.c_str(), true, &f, &owner))
        return;
    bool dead = fileops->trusts(owner, "") && fileops->lock(f.handle) == LockResult::locked;
    if (dead)
        fileops->remove_at(d, name.c_str());
    fileops->close(f.handle);
}

static void close_journal(JournalState &j)
{
    if (j.h >= 0) {
        fileops->close(j.h);
        j.h = -1;
        open_journals--;
    }
}

// A journal this run no longer looks at (its entries stay: a whole file
// found may still point at one, waiting for its flush).
static void drop(JournalState &j)
{
    close_journal(j);
    j.gone = true;
}

// The journals of f as they are now: new ones (and ones replaced) added, the
// ones no longer there dropped. No journal is opened here: a stranger's
// costs a look at its entry.
static void list(RunFolder *f, FolderCensus &c, CensusMode mode)
{
    folderhandle d = folder_handle(f);
    if (d < 0)
        return;
    // A stamp older than the clocks' grain when the folder was listed
    // changes with any change since; a newer one may not, within its grain.
    std::int64_t stamp = fileops->folder_stamp(d);
    if (stamp != c.stamp || !c.settled) // names may have moved since the folder's entries were scanned
        c.scanned = false;
    c.stamp = stamp;
    std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    c.settled = c.stamp != 0 && now - c.stamp > stamp_grain;
    c.when = std::chrono::steady_clock::now();
    std::vector<std::string> names;
    fileops->list_journals(d, &names);
    std::set<std::string> present(names.begin(), names.end());
    for (JournalState &j : c.journals)
        if (!j.gone && !present.count(j.name))
            drop(j);
    for (const std::string &name : names) {
        bool tmp;
        if (!journal_file_name(name, &tmp) || journal_ours(name))
            continue;
        if (tmp) {
            if (!c.listed && mode == CensusMode::convert)
                remove_leftover(d, name);
            continue;
        }
        EntryInfo st;
        if (!fileops->stat_at(d, name.c_str(), &st) || !st.regular)
            continue;
        auto known = std::find_if(c.journals.begin(), c.journals.end(), [&](const JournalState &j) {
            return !j.gone && j.name == name;
        });
        if (known != c.journals.end()) {
            if (known->listed.id == st.id && known->listed.size == st.size && known->listed.owner == st.owner)
                continue;
            drop(*known); // replaced since
        }
        JournalState j;
        j.name = name;
        j.listed = st;
        j.all = fileops->trusts(st.owner, "");
        c.journals.push_back(std::move(j));
    }
    c.listed = true;
}

// Whether the folder's journals may have changed since they were listed:
// its stamp changed, or was too young then to tell (a folder just
// written), and then at most every relist_every.
static bool may_have_changed(RunFolder *f, FolderCensus &c)
{
    folderhandle d = folder_handle(f);
    if (d < 0)
        return false;
    if (fileops->folder_stamp(d) != c.stamp)
        return true;
    return !c.settled && std::chrono::steady_clock::now() - c.when >= relist_every;
}

// ---- the folder's own entries, for finding a file by its identity

static void scan(RunFolder *f, FolderCensus &c)
{
    folderhandle d = folder_handle(f);
    c.names.clear();
    c.hashes.clear();
    if (d >= 0)
        fileops->scan_folder(d, &c.names);
    std::sort(c.names.begin(), c.names.end(),
              [](const FolderName &a, const FolderName &b) { return a.index < b.index; });
    for (const FolderName &n : c.names)
        c.hashes.push_back(hash_of(n.name));
    std::sort(c.hashes.begin(), c.hashes.end());
    c.scanned = true;
}

// The name of a file of the folder with identity id, as last scanned.
static bool name_of_index(RunFolder *f, FolderCensus &c, const FileId &id, std::string *name)
{
    if (!(id.volume == f->id.volume))
        return false;
    if (!c.scanned)
        scan(f, c);
    auto it = std::lower_bound(c.names.begin(), c.names.end(), id.index,
                               [](const FolderName &n, std::uint64_t i) { return n.index < i; });
    if (it == c.names.end() || it->index != id.index)
        return false;
    *name = it->name;
    return true;
}

// Kept, of a journal that counts for its owner's files alone: only entries
// that a file of the folder may account for, by identity or by name.
static bool in_folder(void *ctx, const EntrySummary &s, const std::string &)
{
    auto *fc = static_cast<std::pair<RunFolder *, FolderCensus *> *>(ctx);
    FolderCensus &c = *fc->second;
    std::string name;
    return name_of_index(fc->first, c, s.id, &name) || std::binary_search(c.hashes.begin(), c.hashes.end(), s.name_hash);
}

// ---- reading a journal

static bool open_journal(RunFolder *f, JournalState &j)
{
    if (j.h >= 0)
        return true;
    folderhandle d = folder_handle(f);
    OpenedFile o;
    std::string owner;
    if (d < 0 || !fileops->open_at(d, j.name.c_str(), false, &o, &owner))
        return false;
    if (!(o.id == j.listed.id) || owner != j.listed.owner) { // replaced since it was listed
        fileops->close(o.handle);
        return false;
    }
    j.h = o.handle;
    open_journals++;
    return true;
}

// Journals beyond the ones kept open are closed once used (and opened
// again when needed).
static void release(JournalState &j)
{
    if (open_journals > open_journals_max)
        close_journal(j);
}

static void read_journal(RunFolder *f, FolderCensus &c, JournalState &j)
{
    j.read = true;
    if (!open_journal(f, j)) {
        drop(j);
        return;
    }
    std::vector<EntrySummary> sums;
    std::pair<RunFolder *, FolderCensus *> ctx(f, &c);
    if (!j.all && !c.scanned)
        scan(f, c);
    j.valid = journal_summaries(j.h, &j.head, &sums, j.all ? nullptr : in_folder, &ctx, &j.partial);
    if (!j.valid) {
        drop(j);
        return;
    }
    for (const EntrySummary &s : sums) {
        Entry e;
        e.s = s;
        j.entries.push_back(e);
    }
    j.entries.shrink_to_fit();
    release(j);
}

// ---- finding the file of an entry

// A whole file waiting for its flush, and the entry it accounts for; the
// time it was given back, if any, goes to stable storage with it.
struct Pending {
    filehandle h;
    Entry *e;
    bool timed = false;
    std::int64_t time = 0;
};

// What the file at name in the folder (as st says it is) is for entry e:
// busy, marked or whole if it fits, else unknown (no fit). A whole file's
// handle goes to `flush` (convert) to be flushed with others.
static Found fit_at(folderhandle d, const std::string &name, const EntryInfo &st, const JournalEntry &e,
                    filehandle j, CensusMode mode, Entry &entry, std::vector<Pending> &flush)
{
    OpenedFile o;
    if (!fileops->open_at(d, name.c_str(), false, &o, nullptr))
        return Found::unknown;
    bool same = o.id == st.id;
    bool busy = same && !held_by_us.count(o.id) && fileops->lock_query(o.handle) == LockState::held;
    Seen s;
    if (same && !busy)
        s = seen_of(o.handle);
    Found r = Found::unknown;
    if (busy) {
        r = Found::busy;
    } else if (s.ok && fits(entry.s, s.now, s.size)) {
        Form form = form_of(entry.s, s.now);
        if (form == Form::marked) {
            r = Found::marked;
        } else {
            Units u = count_units(e, o.handle, j, false);
            bool whole = u.io_ok && u.covers && u.torn == 0 && (form == Form::original ? u.converted : u.original) == 0;
            r = whole ? Found::whole : Found::unknown;
        }
    }
    if (r != Found::unknown)
        entry.file = o.id;
    entry.as_original = r == Found::whole && form_of(entry.s, s.now) == Form::original;
    if (r == Found::whole && mode == CensusMode::convert) {
        // A run that gives times back was cut off after its file was whole.
        std::int64_t t = entry.as_original ? e.times.before : e.times.after;
        bool timed = e.times.kept && fileops->set_mtime(o.handle, t, false);
        flush.push_back({o.handle, &entry, timed, t});
        return r;
    }
    fileops->close(o.handle);
    return r;
}

// Whether journal j speaks for a file of `owner`.
static bool counts(const JournalState &j, const std::string &owner) { return j.all || fileops->trusts(j.listed.owner, owner); }

// Finds the file of entry `entry` of journal j: the one with its identity
// that fits it, else the one at its recorded name that fits it.
static void find_file(RunFolder *f, FolderCensus &c, JournalState &j, Entry &entry, CensusMode mode,
                      std::vector<Pending> &flush, std::vector<CensusNote> *notes)
{
    folderhandle d = folder_handle(f);
    JournalEntry e;
    if (d < 0 || !open_journal(f, j))
        return;
    if (!journal_entry_at(j.h, j.head, entry.s, &e)) { // changed since it was read: no journal now
        drop(j);
        return;
    }
    EntryInfo named, by_id;
    bool at_name = fileops->stat_at(d, e.name.c_str(), &named) && named.regular;
    std::string id_name;
    if (at_name && named.id == e.id) {
        id_name = e.name, by_id = named;
    } else if (!name_of_index(f, c, e.id, &id_name) || !fileops->stat_at(d, id_name.c_str(), &by_id) ||
               !by_id.regular || !(by_id.id == e.id)) {
        id_name.clear();
    }
    entry.found = Found::unknown;
    if (!id_name.empty()) {
        if (!counts(j, by_id.owner)) {
            entry.found = Found::foreign;
            return;
        }
        entry.found = fit_at(d, id_name, by_id, e, j.h, mode, entry, flush);
    }
    if (entry.found == Found::unknown && at_name && !(named.id == e.id)) {
        if (!counts(j, named.owner)) {
            entry.found = Found::foreign;
            return;
        }
        entry.found = fit_at(d, e.name, named, e, j.h, mode, entry, flush);
    }
    // Until this undo has converted the file again, an undo's journal that
    // found it as that undo began is what tells a next undo, after a power
    // cut, that the file is still the one its log speaks of.
    j.held = j.held || (entry.as_original && j.head.undo && journal_undo_run());
    if (entry.found != Found::unknown)
        return;
    entry.found = j.all ? Found::elsewhere : Found::foreign; // another user's journal: no file of his
    if (entry.found == Found::elsewhere && !entry.said && notes) {
        entry.said = true;
        notes->push_back({f->shown + e.name, f->shown + j.name});
    }
}

// The whole files found on stable storage: one flush of the file system,
// or file by file where that fails. An entry whose file could not be
// flushed is looked for again later.
static void flush_found(std::vector<Pending> &flush)
{
    bool synced = flush.size() > 1 && fileops->sync_fs(flush[0].h);
    for (Pending &p : flush) {
        if (!synced && !(p.timed ? fileops->set_mtime(p.h, p.time, true) : fileops->flush(p.h)))
            p.e->found = Found::unknown;
        fileops->close(p.h);
    }
    flush.clear();
}

static bool accounted(const JournalState &j)
{
    if (!j.read || !j.valid || j.gone || j.partial || j.held)
        return false;
    for (const Entry &e : j.entries)
        if (e.found != Found::whole && e.found != Found::restored)
            return false;
    return true;
}

// Every journal of the folder whose entries are all accounted for goes.
static void remove_accounted(RunFolder *f, FolderCensus &c)
{
    folderhandle d = folder_handle(f);
    for (JournalState &j : c.journals)
        if (d >= 0 && accounted(j) && fileops->remove_at(d, j.name.c_str()))
            drop(j);
}

// The entries of the journals read for this run not yet looked for.
static void find_files(RunFolder *f, FolderCensus &c, CensusMode mode, std::vector<CensusNote> *notes)
{
    std::vector<Pending> flush;
    for (JournalState &j : c.journals) {
        for (std::size_t i = 0; i < j.entries.size() && !j.gone; i++) {
            if (j.entries[i].found == Found::unknown)
                find_file(f, c, j, j.entries[i], mode, flush, notes);
            if (flush.size() == flush_window)
                flush_found(flush);
        }
        if (!j.gone)
            release(j);
    }
    flush_found(flush);
    if (mode == CensusMode::convert)
        remove_accounted(f, c);
}

// ---- the census

static bool wanted(const FolderCensus &c, const JournalState &j) { return j.all || c.owners.count(j.listed.owner); }

bool census_journals(RunFolder *f, CensusMode mode)
{
    FolderCensus &c = censuses[f];
    if (!c.listed)
        list(f, c, mode);
    for (const JournalState &j : c.journals)
        if (!j.gone)
            return true;
    return false;
}

void census_take(RunFolder *f, const std::string &owner, CensusMode mode, std::vector<CensusNote> *notes)
{
    FolderCensus &c = censuses[f];
    if (!census_journals(f, mode))
        return;
    if (!owner.empty())
        c.owners.insert(owner);
    for (std::size_t k = 0; k < c.journals.size(); k++)
        if (!c.journals[k].gone && !c.journals[k].read && wanted(c, c.journals[k]))
            read_journal(f, c, c.journals[k]);
    find_files(f, c, mode, notes);
}

static bool newer(const JournalState &a, const JournalState &b)
{
    return a.head.created > b.head.created || (a.head.created == b.head.created && a.head.tag > b.head.tag);
}

// The newest entry of a journal counting for the file at hand that the
// file accounts for and that is not accounted for yet.
static bool pick(RunFolder *f, FolderCensus &c, const AtHand &a, CensusMode mode, std::vector<CensusNote> *notes,
                 CensusEntry *out)
{
    std::uint64_t name_hash = hash_of(a.name);
    std::vector<Pending> flush;
    const JournalState *best = nullptr;
    for (std::size_t k = 0; k < c.journals.size(); k++) {
        JournalState &j = c.journals[k];
        if (j.gone || !j.read || !counts(j, a.owner))
            continue;
        for (std::size_t i = 0; i < j.entries.size() && !j.gone; i++) {
            Entry &e = j.entries[i];
            bool again = e.found == Found::busy || e.found == Found::elsewhere || e.found == Found::unknown;
            if (again && (e.file == a.id || e.s.id == a.id || e.s.name_hash == name_hash))
                find_file(f, c, j, e, mode, flush, notes);
            if (e.found == Found::marked && e.file == a.id && fits(e.s, a.now, a.size) && (!best || newer(j, *best))) {
                best = &j;
                out->which = k, out->entry = i;
            }
        }
    }
    flush_found(flush);
    return best != nullptr;
}

bool census_entry(RunFolder *f, const AtHand &a, CensusMode mode, std::vector<CensusNote> *notes, CensusEntry *out)
{
    census_take(f, a.owner, mode, notes);
    FolderCensus &c = censuses[f];
    bool found = pick(f, c, a, mode, notes, out);
    if (!found && may_have_changed(f, c)) { // a journal made by another run since
        list(f, c, mode);
        census_take(f, a.owner, mode, notes);
        found = pick(f, c, a, mode, notes, out);
    }
    if (!found)
        return false;
    JournalState &j = c.journals[out->which];
    if (!open_journal(f, j) || !journal_entry_at(j.h, j.head, j.entries[out->entry].s, &out->e)) {
        drop(j);
        return false;
    }
    out->journal = j.h;
    out->own = j.all;
    return true;
}

// Streaming a stranger's journal: whether an entry fits the file at hand.
struct Fitting {
    const AtHand *a;
    std::uint64_t name_hash;
    bool found = false;
};

static bool fitting(void *ctx, const EntrySummary &s, const std::string &)
{
    Fitting &w = *static_cast<Fitting *>(ctx);
    if ((s.id == w.a->id || s.name_hash == w.name_hash) && fits(s, w.a->now, w.a->size))
        w.found = true;
    return false; // nothing is kept
}

bool census_stranger(RunFolder *f, const AtHand &a)
{
    FolderCensus &c = censuses[f];
    Fitting w{&a, hash_of(a.name)};
    for (JournalState &j : c.journals) {
        if (j.gone || counts(j, a.owner))
            continue;
        bool was_open = j.h >= 0;
        if (!open_journal(f, j))
            continue;
        JournalHead head;
        std::vector<EntrySummary> none;
        journal_summaries(j.h, &head, &none, fitting, &w);
        if (!was_open)
            close_journal(j);
        if (w.found)
            return true;
    }
    return false;
}

bool census_vouched(RunFolder *f, const FileId &id)
{
    for (const JournalState &j : censuses[f].journals)
        for (const Entry &e : j.entries)
            if (j.head.undo && j.all && e.found == Found::whole && e.as_original && e.file == id)
                return true;
    return false;
}

void census_done(RunFolder *f, CensusEntry &c, bool restored)
{
    FolderCensus &fc = censuses[f];
    JournalState &j = fc.journals[c.which];
    if (restored && !j.gone) {
        Entry &done = j.entries[c.entry];
        done.found = Found::restored;
        j.held = j.held || (j.head.undo && journal_undo_run()); // as in find_file
        // Other journals that named the file (an older one of the same
        // conversion) find it as it is now.
        std::vector<Pending> flush;
        for (JournalState &other : fc.journals)
            for (Entry &e : other.entries)
                if (&e != &done && !other.gone && e.file == done.file && e.found == Found::marked)
                    find_file(f, fc, other, e, CensusMode::convert, flush, nullptr);
        flush_found(flush);
        remove_accounted(f, fc);
    }
    if (!j.gone)
        release(j);
    c.journal = -1;
}

void census_finish()
{
    for (auto &c : censuses) {
        for (JournalState &j : c.second.journals)
            j.held = false;
        remove_accounted(c.first, c.second);
    }
}

void census_forget()
{
    for (auto &c : censuses)
        for (JournalState &j : c.second.journals)
            close_journal(j);
    censuses.clear();
    held_by_us.clear();
}
