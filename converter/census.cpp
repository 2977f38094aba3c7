#include "census.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "copies.h"
#include "flushes.h"
#include "foreign.h"
#include "samples.h"

// ---- what a census keeps

namespace {

enum class Found : unsigned char {
    unknown,   // not looked for yet
    busy,      // its file is held by another run: looked at again when the run reaches it
    marked,    // its file carries the mark: restored when the run reaches it
    whole,     // its file is whole and on stable storage: accounted for
    restored,  // put back by this run: accounted for
    elsewhere, // in the folder neither by identity nor by name with a fit (said)
    foreign,   // not for this run: another user's file, of a journal that counts for its owner's alone
    changed,   // its file is there with the mark but fits it no more (said when the run meets the file)
};

struct Entry {
    EntrySummary s;
    FileId file = {}; // the file that accounts for it (busy, marked, whole, restored, changed)
    Found found = Found::unknown;
    bool as_original = false; // whole: in the form the conversion began from
    bool said = false; // its note is out
    bool first_read = false, first_ok = false; // the fingerprint of its first unit, for copies
    std::uint64_t first = 0;
};

struct JournalState {
    std::string name;
    EntryInfo listed;     // the file as listed (its owner, identity, size, time)
    bool all = false;     // counts for every file
    bool read = false;    // its entries are summed up
    bool valid = false;   // ... and it is a journal
    bool partial = false; // entries of it were left out when it was read: it stays
    bool gone = false;    // removed by this run, changed or gone since it was listed, or no journal after all
    bool held = false;    // an undo's that speaks for a file this undo is to convert: it goes at the run's end
    bool stays = false;   // its removal failed: not tried again this run
    bool copied = false;  // a marked copy of a file of its entries needs it: looked at again once one is restored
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
    std::map<std::string, std::size_t> named; // every journal listed this run: none is read twice
    std::set<std::string> owners;  // of the marked files met: whose journals this run reads in the folder
    std::vector<std::uint64_t> noted;  // other users' entries for files not theirs (foreign_fits)
    bool scanned = false;          // names holds the folder's entries
    std::vector<FolderName> names; // sorted by index
};

// A whole file waiting for its flush, its identity (whose volume names its
// file system), and the entry it accounts for; the time it was given back,
// if any, goes to stable storage with it.
struct WholeFound {
    filehandle h;
    FileId id;
    Entry *e;
    bool timed = false;
    std::int64_t time = 0;
};

} // namespace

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

// ---- listing a folder's journals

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

// A journal gone from the folder or changed since it was listed: it counts
// no more this run, and nothing of it is kept.
static void vanish(JournalState &j)
{
    drop(j);
    j.entries.clear();
    j.entries.shrink_to_fit();
}

static bool same_file(const EntryInfo &a, const EntryInfo &b)
{
    return a.id == b.id && a.size == b.size && a.stamp == b.stamp && a.owner == b.owner;
}

// The journals of f as they are now: new ones added, the ones no longer
// there or changed since dropped (a name once listed is never read again
// this run). No journal is opened here: a stranger's costs a look at its
// entry.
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
            vanish(j);
    for (const std::string &name : names) {
        bool tmp;
        if (!journal_file_name(name, &tmp) || journal_ours(name))
            continue;
        if (tmp) {
            if (!c.listed && mode == CensusMode::convert)
                journal_remove_leftover(d, name);
            continue;
        }
        EntryInfo st;
        bool there = fileops->stat_at(d, name.c_str(), &st) && st.regular;
        auto known = c.named.find(name);
        if (known != c.named.end()) {
            JournalState &j = c.journals[known->second];
            if (!j.gone && (!there || !same_file(j.listed, st)))
                vanish(j);
            continue;
        }
        if (!there)
            continue;
        JournalState j;
        j.name = name;
        j.listed = st;
        j.all = fileops->trusts(st.owner, "");
        c.named[name] = c.journals.size();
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
    if (d >= 0)
        fileops->scan_folder(d, &c.names);
    std::sort(c.names.begin(), c.names.end(),
              [](const FolderName &a, const FolderName &b) { return a.index < b.index; });
    c.scanned = true;
}

// The name of a file of the folder with identity id, as last scanned.
static bool name_of_index(RunFolder *f, FolderCensus &c, const FileId &id, std::string *name)
{
    if (!c.scanned)
        scan(f, c);
    return name_with_id(c.names, f->id.volume, id, name);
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

// The journal, open, is still as it was listed: neither its size nor its
// time changed since.
static bool as_listed(const JournalState &j)
{
    std::int64_t size, stamp;
    return fileops->size(j.h, &size) && fileops->mtime(j.h, &stamp) && size == j.listed.size &&
           stamp == j.listed.stamp;
}

static void read_journal(RunFolder *f, FolderCensus &c, JournalState &j, ForeignReading &r)
{
    j.read = true;
    if (!open_journal(f, j) || !as_listed(j)) {
        drop(j);
        return;
    }
    if (!j.all && !c.scanned)
        scan(f, c);
    r.dir = folder_handle(f), r.volume = f->id.volume, r.names = &c.names, r.noted = &c.noted;
    r.owner = j.listed.owner;
    r.kept.clear();
    std::vector<EntrySummary> sums;
    j.valid = r.dir >= 0 && journal_summaries(j.h, &j.head, &sums, j.all ? nullptr : foreign_entry, &r, &j.partial);
    foreign_settle(&c.noted);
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

// What the file at name in the folder (as st says it is) is for entry e:
// busy, marked or whole if it fits, changed if it carries the mark but does
// not, else unknown. A whole file's handle goes to `flush` (convert) to be
// flushed with others.
static Found fit_at(folderhandle d, const std::string &name, const EntryInfo &st, const JournalEntry &e,
                    filehandle j, CensusMode mode, Entry &entry, std::vector<WholeFound> &flush)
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
            bool whole = restorable(u) && (form == Form::original ? u.converted : u.original) == 0;
            r = whole ? Found::whole : Found::unknown;
        }
    } else if (s.ok && s.marked) {
        r = Found::changed;
    }
    if (r != Found::unknown)
        entry.file = o.id;
    entry.as_original = r == Found::whole && form_of(entry.s, s.now) == Form::original;
    if (r == Found::whole && mode == CensusMode::convert) {
        // A run that gives times back was cut off after its file was whole.
        std::int64_t t = entry.as_original ? e.times.before : e.times.after;
        bool timed = e.times.kept && fileops->set_mtime(o.handle, t, false);
        flush.push_back({o.handle, o.id, &entry, timed, t});
        return r;
    }
    fileops->close(o.handle);
    return r;
}

// Whether journal j speaks for a file of `owner`.
static bool counts(const JournalState &j, const std::string &owner) { return j.all || fileops->trusts(j.listed.owner, owner); }

// Whether an entry of the census has identity id.
static bool claimed(const FolderCensus &c, const FileId &id)
{
    for (const JournalState &j : c.journals)
        for (const Entry &e : j.entries)
            if (!j.gone && e.s.id == id)
                return true;
    return false;
}

// Finds the file of entry `entry` of journal j: the one with its identity
// that fits it, else the one at its recorded name that fits it.
static void find_file(RunFolder *f, FolderCensus &c, JournalState &j, Entry &entry, CensusMode mode,
                      std::vector<WholeFound> &flush, std::vector<CensusNote> *notes)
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
        if (entry.found == Found::changed && claimed(c, named.id)) // another entry's file, at this one's name
            entry.found = Found::unknown;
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

// The whole files found on stable storage: one flush of each file system
// they lie on (a name of the folder may be a mount of another), or file by
// file where that fails. An entry whose file could not be flushed is
// looked for again later.
static void flush_found(std::vector<WholeFound> &flush)
{
    std::vector<ToFlush> files;
    for (const WholeFound &w : flush)
        files.push_back({w.h, w.id, w.timed, w.time});
    std::vector<char> ok = flush_together(files);
    for (std::size_t k = 0; k < flush.size(); k++) {
        if (!ok[k])
            flush[k].e->found = Found::unknown;
        fileops->close(flush[k].h);
    }
    flush.clear();
}

static bool accounted(const JournalState &j)
{
    if (!j.read || !j.valid || j.gone || j.partial || j.held || j.stays || j.copied)
        return false;
    for (const Entry &e : j.entries)
        if (e.found != Found::whole && e.found != Found::restored)
            return false;
    return true;
}

// Every journal of the folder whose entries are all accounted for goes,
// unless the folder holds a marked copy of a file of its entries: then it
// stays until this run restores a copy. A removal that fails is not tried
// again this run.
static void remove_accounted(RunFolder *f, FolderCensus &c)
{
    folderhandle d = folder_handle(f);
    std::vector<std::size_t> ready;
    for (std::size_t k = 0; k < c.journals.size() && d >= 0; k++)
        if (accounted(c.journals[k]))
            ready.push_back(k);
    if (ready.empty())
        return;
    std::vector<CopyOf> of;
    std::set<std::uint64_t> own;
    for (std::size_t g = 0; g < ready.size(); g++) {
        JournalState &j = c.journals[ready[g]];
        if (!open_journal(f, j)) {
            drop(j); // replaced or gone since
            continue;
        }
        for (const Entry &e : j.entries) {
            own.insert(e.file.index);
            CopyOf copy;
            copy.s = e.s, copy.head = j.head, copy.journal = j.h, copy.group = g;
            of.push_back(copy);
        }
    }
    scan(f, c); // the folder's names as they are now
    std::vector<bool> copied = marked_copies(d, c.names, own, of, ready.size());
    for (std::size_t g = 0; g < ready.size(); g++) {
        JournalState &j = c.journals[ready[g]];
        if (j.gone)
            continue;
        if (copied[g])
            j.copied = true;
        else if (fileops->remove_at(d, j.name.c_str()))
            drop(j);
        else
            j.stays = true;
        if (!j.gone)
            release(j);
    }
}

// The entries of the journals read for this run not yet looked for.
static void find_files(RunFolder *f, FolderCensus &c, CensusMode mode, std::vector<CensusNote> *notes)
{
    std::vector<WholeFound> flush;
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

void census_take(RunFolder *f, CensusMode mode, std::vector<CensusNote> *notes)
{
    FolderCensus &c = censuses[f];
    if (!census_journals(f, mode))
        return;
    ForeignReading r;
    for (std::size_t k = 0; k < c.journals.size(); k++)
        if (!c.journals[k].gone && !c.journals[k].read && wanted(c, c.journals[k]))
            read_journal(f, c, c.journals[k], r);
    find_files(f, c, mode, notes);
}

static bool newer(const JournalState &a, const JournalState &b)
{
    return a.head.created > b.head.created || (a.head.created == b.head.created && a.head.tag > b.head.tag);
}

// The newest entry of a journal counting for the marked file at hand whose
// own file is another one, or none: the file at hand is a copy of it, if
// the entry can put it back.
static bool pick_copy(RunFolder *f, FolderCensus &c, const AtHand &a, CensusEntry *out)
{
    const JournalState *best = nullptr;
    FirstUnit u;
    bool looked = false;
    std::uint64_t header = marked_original_hash(a.now); // what a fitting entry recorded
    for (std::size_t k = 0; k < c.journals.size(); k++) {
        JournalState &j = c.journals[k];
        if (j.gone || !j.read || !counts(j, a.owner) || (best && !newer(j, *best)))
            continue;
        for (std::size_t i = 0; i < j.entries.size() && &j != best; i++) {
            Entry &e = j.entries[i];
            if (e.s.size != a.size || e.s.raw_hash != header || e.file == a.id || e.found == Found::foreign ||
                !fits(e.s, a.now, a.size) || !open_journal(f, j))
                continue;
            if (!looked)
                u = first_unit(a.h, a.now), looked = true;
            CopyOf of;
            of.s = e.s, of.head = j.head, of.journal = j.h;
            of.first_read = e.first_read, of.first_ok = e.first_ok, of.first = e.first;
            JournalEntry je;
            bool copy = copy_of(of, u, a.h, a.now, a.size, &je);
            e.first_read = of.first_read, e.first_ok = of.first_ok, e.first = of.first;
            if (copy) {
                best = &j;
                out->which = k, out->entry = i;
            }
        }
        if (!j.gone)
            release(j);
    }
    out->copy = best != nullptr;
    return best != nullptr;
}

// The newest entry of a journal counting for the file at hand that the
// file accounts for and that is not accounted for yet; else one it is a
// copy of.
static bool pick(RunFolder *f, FolderCensus &c, const AtHand &a, CensusMode mode, std::vector<CensusNote> *notes,
                 CensusEntry *out)
{
    std::uint64_t name_hash = fingerprint(reinterpret_cast<const unsigned char *>(a.name.data()), a.name.size());
    std::vector<WholeFound> flush;
    const JournalState *best = nullptr;
    for (std::size_t k = 0; k < c.journals.size(); k++) {
        JournalState &j = c.journals[k];
        if (j.gone || !j.read || !counts(j, a.owner))
            continue;
        for (std::size_t i = 0; i < j.entries.size() && !j.gone; i++) {
            Entry &e = j.entries[i];
            bool again = e.found == Found::busy || e.found == Found::elsewhere || e.found == Found::unknown ||
                         e.found == Found::changed;
            if (again && (e.file == a.id || e.s.id == a.id || e.s.name_hash == name_hash))
                find_file(f, c, j, e, mode, flush, notes);
            if (e.found == Found::marked && e.file == a.id && fits(e.s, a.now, a.size) && (!best || newer(j, *best))) {
                best = &j;
                out->which = k, out->entry = i;
            }
        }
    }
    flush_found(flush);
    out->copy = false;
    return best != nullptr || pick_copy(f, c, a, out);
}

bool census_entry(RunFolder *f, const AtHand &a, CensusMode mode, std::vector<CensusNote> *notes, CensusEntry *out)
{
    FolderCensus &c = censuses[f];
    if (!a.owner.empty())
        c.owners.insert(a.owner);
    census_take(f, mode, notes);
    bool found = pick(f, c, a, mode, notes, out);
    if (!found && may_have_changed(f, c)) { // a journal made by another run since
        list(f, c, mode);
        census_take(f, mode, notes);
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

bool census_changed(RunFolder *f, const AtHand &a)
{
    for (const JournalState &j : censuses[f].journals)
        for (const Entry &e : j.entries)
            if (!j.gone && counts(j, a.owner) && e.found == Found::changed && e.file == a.id)
                return true;
    return false;
}

bool census_stranger(RunFolder *f, const AtHand &a)
{
    FolderCensus &c = censuses[f];
    ForeignReading r;
    for (std::size_t k = 0; k < c.journals.size(); k++)
        if (!c.journals[k].gone && !c.journals[k].read && !counts(c.journals[k], a.owner))
            read_journal(f, c, c.journals[k], r);
    return foreign_fits(c.noted, a.id, a.now, a.size);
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
    if (restored && !j.gone && c.copy) {
        for (JournalState &other : fc.journals) // the folder is looked at again for copies of theirs
            other.copied = false;
        remove_accounted(f, fc);
    } else if (restored && !j.gone) {
        Entry &done = j.entries[c.entry];
        done.found = Found::restored;
        j.held = j.held || (j.head.undo && journal_undo_run()); // as in find_file
        // Other journals that named the file (an older one of the same
        // conversion) find it as it is now.
        std::vector<WholeFound> flush;
        for (JournalState &other : fc.journals)
            for (Entry &e : other.entries)
                if (&e != &done && !other.gone && e.file == done.file &&
                    (e.found == Found::marked || e.found == Found::changed))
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
