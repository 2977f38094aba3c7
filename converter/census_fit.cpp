// Where the census finds the file of each entry, whether that file fits it
// (busy, marked, whole, changed), and the journals it then removes.
#include "census_parts.h"

#include <set>

#include "copies.h"
#include "entryfit.h"
#include "flushes.h"

constexpr std::size_t flush_window = 64; // whole files held open at once, to be flushed together

// What the file at name in the folder (as st says it is) is for entry e:
// busy, marked or whole if it fits, changed if it carries the mark but does
// not, else unknown. A whole file's handle goes to `flush` (convert) to be
// flushed with others.
static EntryFound fit_at(Census &cs, folderhandle d, const std::string &name, const EntryInfo &st,
                         const JournalEntry &e, filehandle j, CensusMode mode, CensusItem &entry,
                         std::vector<WholeFound> &flush)
{
    OpenedFile o;
    if (!fileops->open_at(d, name.c_str(), false, &o, nullptr))
        return EntryFound::unknown;
    bool same = o.id == st.id;
    bool busy = same && !cs.held.count(o.id) && fileops->lock_query(o.handle) == LockState::held;
    Seen s;
    if (same && !busy)
        s = seen_of(o.handle);
    EntryFound r = EntryFound::unknown;
    if (busy) {
        r = EntryFound::busy;
    } else if (s.ok && fits(entry.s, s.now, s.size)) {
        Form form = form_of(entry.s, s.now);
        if (form == Form::marked) {
            r = EntryFound::marked;
        } else {
            Units u = count_units(e, o.handle, j, false);
            bool whole = restorable(u) && (form == Form::original ? u.converted : u.original) == 0;
            r = whole ? EntryFound::whole : EntryFound::unknown;
        }
    } else if (s.ok && s.marked) {
        r = EntryFound::changed;
    }
    if (r != EntryFound::unknown)
        entry.file = o.id;
    entry.as_original = r == EntryFound::whole && form_of(entry.s, s.now) == Form::original;
    if (r == EntryFound::whole && mode == CensusMode::convert) {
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
bool census_counts(const CensusJournal &j, const std::string &owner)
{
    return j.all || fileops->trusts(j.listed.owner, owner);
}

// Whether an entry of the census has identity id.
static bool claimed(const FolderCensus &c, const FileId &id)
{
    for (const CensusJournal &j : c.journals)
        for (const CensusItem &e : j.entries)
            if (!j.gone && e.s.id == id)
                return true;
    return false;
}

// Finds the file of entry `entry` of journal j: the one with its identity
// that fits it, else the one at its recorded name that fits it.
void census_find_file(Census &cs, RunFolder *f, FolderCensus &c, CensusJournal &j, CensusItem &entry,
                      CensusMode mode, std::vector<WholeFound> &flush, std::vector<CensusNote> *notes)
{
    folderhandle d = folder_handle(f);
    JournalEntry e;
    if (d < 0 || !census_open(cs, f, j))
        return;
    if (!journal_entry_at(j.h, j.head, entry.s, &e)) { // changed since it was read: no journal now
        census_drop(cs, j);
        return;
    }
    EntryInfo named, by_id;
    bool at_name = fileops->stat_at(d, e.name.c_str(), &named) && named.regular;
    std::string id_name;
    if (at_name && named.id == e.id) {
        id_name = e.name, by_id = named;
    } else if (!census_name_of(f, c, e.id, &id_name) || !fileops->stat_at(d, id_name.c_str(), &by_id) ||
               !by_id.regular || !(by_id.id == e.id)) {
        id_name.clear();
    }
    entry.found = EntryFound::unknown;
    if (!id_name.empty()) {
        if (!census_counts(j, by_id.owner)) {
            entry.found = EntryFound::foreign;
            return;
        }
        entry.found = fit_at(cs, d, id_name, by_id, e, j.h, mode, entry, flush);
    }
    if (entry.found == EntryFound::unknown && at_name && !(named.id == e.id)) {
        if (!census_counts(j, named.owner)) {
            entry.found = EntryFound::foreign;
            return;
        }
        entry.found = fit_at(cs, d, e.name, named, e, j.h, mode, entry, flush);
        if (entry.found == EntryFound::changed && claimed(c, named.id)) // another entry's file, at this one's name
            entry.found = EntryFound::unknown;
    }
    // Until this undo has converted the file again, an undo's journal that
    // found it as that undo began is what tells a next undo, after a power
    // cut, that the file is still the one its log speaks of.
    j.held = j.held || (entry.as_original && j.head.undo && cs.undo);
    if (entry.found != EntryFound::unknown)
        return;
    entry.found = j.all ? EntryFound::elsewhere : EntryFound::foreign; // another user's journal: no file of his
    if (entry.found == EntryFound::elsewhere && !entry.said && notes) {
        entry.said = true;
        notes->push_back({f->shown + e.name, f->shown + j.name});
    }
}

// The whole files found on stable storage: one flush of each file system
// they lie on (a name of the folder may be a mount of another), or file by
// file where that fails. An entry whose file could not be flushed is
// looked for again later.
void census_flush_found(std::vector<WholeFound> &flush)
{
    std::vector<ToFlush> files;
    for (const WholeFound &w : flush)
        files.push_back({w.h, w.id, w.timed, w.time});
    std::vector<char> ok = flush_together(files);
    for (std::size_t k = 0; k < flush.size(); k++) {
        if (!ok[k])
            flush[k].e->found = EntryFound::unknown;
        fileops->close(flush[k].h);
    }
    flush.clear();
}

static bool accounted(const CensusJournal &j)
{
    if (!j.read || !j.valid || j.gone || j.partial || j.held || j.stays || j.copied)
        return false;
    for (const CensusItem &e : j.entries)
        if (e.found != EntryFound::whole && e.found != EntryFound::restored)
            return false;
    return true;
}

// Every journal of the folder whose entries are all accounted for goes,
// unless the folder holds a marked copy of a file of its entries: then it
// stays until this run restores a copy. A removal that fails is not tried
// again this run.
void census_remove_accounted(Census &cs, RunFolder *f, FolderCensus &c)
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
        CensusJournal &j = c.journals[ready[g]];
        if (!census_open(cs, f, j)) {
            census_drop(cs, j); // replaced or gone since
            continue;
        }
        for (const CensusItem &e : j.entries) {
            own.insert(e.file.index);
            CopyOf copy;
            copy.s = e.s, copy.head = j.head, copy.journal = j.h, copy.group = g;
            of.push_back(copy);
        }
    }
    census_scan(f, c); // the folder's names as they are now
    std::vector<bool> copied = marked_copies(d, c.names, own, of, ready.size());
    for (std::size_t g = 0; g < ready.size(); g++) {
        CensusJournal &j = c.journals[ready[g]];
        if (j.gone)
            continue;
        if (copied[g])
            j.copied = true;
        else if (fileops->remove_at(d, j.name.c_str()))
            census_drop(cs, j);
        else
            j.stays = true;
        if (!j.gone)
            census_release(cs, j);
    }
}

// The entries of the journals read for this run not yet looked for.
void census_find_files(Census &cs, RunFolder *f, FolderCensus &c, CensusMode mode, std::vector<CensusNote> *notes)
{
    std::vector<WholeFound> flush;
    for (CensusJournal &j : c.journals) {
        for (std::size_t i = 0; i < j.entries.size() && !j.gone; i++) {
            if (j.entries[i].found == EntryFound::unknown)
                census_find_file(cs, f, c, j, j.entries[i], mode, flush, notes);
            if (flush.size() == flush_window)
                census_flush_found(flush);
        }
        if (!j.gone)
            census_release(cs, j);
    }
    census_flush_found(flush);
    if (mode == CensusMode::convert)
        census_remove_accounted(cs, f, c);
}
