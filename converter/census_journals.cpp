// The census's journals of a folder: listed, each read once, kept open
// as far as the run may hold them; and the folder's own names, for finding
// a file by its identity.
#include "census_parts.h"

#include <algorithm>
#include <chrono>

#include "foreign.h"

constexpr std::size_t open_journals_max = 64; // journals kept open, of every folder
constexpr std::int64_t stamp_grain = 3000000000; // ns: coarser than any folder's stamp (FAT: 2 s)
constexpr auto relist_every = std::chrono::milliseconds(50); // at most, while a stamp is too young to tell

// ---- listing a folder's journals

static void close_journal(Census &cs, CensusJournal &j)
{
    if (j.h >= 0) {
        fileops->close(j.h);
        j.h = -1;
        cs.open_journals--;
    }
}

// A journal this run no longer looks at (its entries stay: a whole file
// found may still point at one, waiting for its flush).
void census_drop(Census &cs, CensusJournal &j)
{
    close_journal(cs, j);
    j.gone = true;
}

// A journal gone from the folder or changed since it was listed: it counts
// no more this run, and nothing of it is kept.
static void vanish(Census &cs, CensusJournal &j)
{
    census_drop(cs, j);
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
void census_list(Census &cs, RunFolder *f, FolderCensus &c, CensusMode mode)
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
    for (CensusJournal &j : c.journals)
        if (!j.gone && !present.count(j.name))
            vanish(cs, j);
    for (const std::string &name : names) {
        bool tmp;
        if (!journal_file_name(name, &tmp) || (cs.ours && journal_ours(*cs.ours, name)))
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
            CensusJournal &j = c.journals[known->second];
            if (!j.gone && (!there || !same_file(j.listed, st)))
                vanish(cs, j);
            continue;
        }
        if (!there)
            continue;
        CensusJournal j;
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
bool census_may_have_changed(RunFolder *f, FolderCensus &c)
{
    folderhandle d = folder_handle(f);
    if (d < 0)
        return false;
    if (fileops->folder_stamp(d) != c.stamp)
        return true;
    return !c.settled && std::chrono::steady_clock::now() - c.when >= relist_every;
}

// ---- the folder's own entries, for finding a file by its identity

void census_scan(RunFolder *f, FolderCensus &c)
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
bool census_name_of(RunFolder *f, FolderCensus &c, const FileId &id, std::string *name)
{
    if (!c.scanned)
        census_scan(f, c);
    return name_with_id(c.names, f->id.volume, id, name);
}

// ---- reading a journal

bool census_open(Census &cs, RunFolder *f, CensusJournal &j)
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
    cs.open_journals++;
    return true;
}

// Journals beyond the ones kept open are closed once used (and opened
// again when needed).
void census_release(Census &cs, CensusJournal &j)
{
    if (cs.open_journals > open_journals_max)
        close_journal(cs, j);
}

// The journal, open, is still as it was listed: neither its size nor its
// time changed since.
static bool as_listed(const CensusJournal &j)
{
    std::int64_t size, stamp;
    return fileops->size(j.h, &size) && fileops->mtime(j.h, &stamp) && size == j.listed.size &&
           stamp == j.listed.stamp;
}

void census_read(Census &cs, RunFolder *f, FolderCensus &c, CensusJournal &j, ForeignReading &r)
{
    j.read = true;
    if (!census_open(cs, f, j) || !as_listed(j)) {
        census_drop(cs, j);
        return;
    }
    if (!j.all && !c.scanned)
        census_scan(f, c);
    r.dir = folder_handle(f), r.volume = f->id.volume, r.names = &c.names, r.noted = &c.noted;
    r.owner = j.listed.owner;
    r.kept.clear();
    std::vector<EntrySummary> sums;
    j.valid = r.dir >= 0 && journal_summaries(j.h, &j.head, &sums, j.all ? nullptr : foreign_entry, &r, &j.partial);
    foreign_settle(&c.noted);
    if (!j.valid) {
        census_drop(cs, j);
        return;
    }
    for (const EntrySummary &s : sums) {
        CensusItem e;
        e.s = s;
        j.entries.push_back(e);
    }
    j.entries.shrink_to_fit();
    census_release(cs, j);
}
