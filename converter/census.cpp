// The census's answers to the recovery: the entry for a file at hand, and
// what becomes of it.
#include "census_parts.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "copies.h"
#include "flushes.h"
#include "foreign.h"
#include "samples.h"

// Pairs a marked file with the journal entry that can put it back, and keeps each journal until
// its entries are settled. census_entry has the folder's journals listed, read and searched
// through census_take, then picks the newest entry that fits and lends out its open journal.
// census_done takes that loan back, records a restoration and lets finished journals go. What is
// learned stays in the folder's FolderCensus, so census_changed and census_vouched answer from
// earlier searches without reading the disk. census_finish comes last and frees the journals held
// back until then.
void census_holds(Census &cs, const FileId &id, bool held)
{
    if (held)
        cs.held.insert(id);
    else
        cs.held.erase(id);
}

// ---- the census

static bool wanted(const FolderCensus &c, const CensusJournal &j) { return j.all || c.owners.count(j.listed.owner); }

bool census_journals(Census &cs, RunFolder *f, CensusMode mode)
{
    FolderCensus &c = cs.folders[f];
    if (!c.listed)
        census_list(cs, f, c, mode);
    for (const CensusJournal &j : c.journals)
        if (!j.gone)
            return true;
    return false;
}

void census_take(Census &cs, RunFolder *f, CensusMode mode, std::vector<CensusNote> *notes)
{
    FolderCensus &c = cs.folders[f];
    if (!census_journals(cs, f, mode))
        return;
    ForeignReading r;
    // Another user's journal is wanted only once census_entry has put that user in owners, so
    // calling this again later can read more journals.
    for (std::size_t k = 0; k < c.journals.size(); k++)
        if (!c.journals[k].gone && !c.journals[k].read && wanted(c, c.journals[k]))
            census_read(cs, f, c, c.journals[k], r);
    // The search starts after the reading because census_find_file checks a changed file against
    // the entries of all the journals (claimed).
    census_find_files(cs, f, c, mode, notes);
}

static bool newer(const CensusJournal &a, const CensusJournal &b)
{
    // The tag breaks ties: created 50 with tag 3 beats created 50 with tag 2. With both equal
    // neither is newer, and the journal met first stays chosen.
    return a.head.created > b.head.created || (a.head.created == b.head.created && a.head.tag > b.head.tag);
}

// The newest entry of a journal counting for the marked file at hand whose
// own file is another one, or none: the file at hand is a copy of it, if
// the entry can put it back.
static bool pick_copy(Census &cs, RunFolder *f, FolderCensus &c, const AtHand &a, CensusEntry *out)
{
    const CensusJournal *best = nullptr;
    FirstUnit u;
    bool looked = false;
    std::uint64_t header = marked_original_hash(a.now); // what a fitting entry recorded
    for (std::size_t k = 0; k < c.journals.size(); k++) {
        CensusJournal &j = c.journals[k];
        if (j.gone || !j.read || !census_counts(j, a.owner) || (best && !newer(j, *best)))
            continue;
        for (std::size_t i = 0; i < j.entries.size() && &j != best; i++) {
            CensusItem &e = j.entries[i];
            // The summary is compared first, so a journal is opened only for an entry that could
            // match. An entry accounted for by this very file is passed over, since a file is no
            // copy of itself.
            if (e.s.size != a.size || e.s.raw_hash != header || e.file == a.id || e.found == EntryFound::foreign ||
                !fits(e.s, a.now, a.size) || !census_open(cs, f, j))
                continue;
            // The file's first unit is read at most once, and only when some entry gets this far.
            if (!looked)
                u = first_unit(a.h, a.now), looked = true;
            CopyOf of;
            of.s = e.s, of.head = j.head, of.journal = j.h;
            of.first_read = e.first_read, of.first_ok = e.first_ok, of.first = e.first;
            JournalEntry je;
            bool copy = copy_of(of, u, a.h, a.now, a.size, &je);
            // copy_of may have filled in the entry's first fingerprint; keeping it spares reading
            // it again for the next file.
            e.first_read = of.first_read, e.first_ok = of.first_ok, e.first = of.first;
            if (copy) {
                best = &j;
                out->which = k, out->entry = i;
            }
        }
        if (!j.gone)
            census_release(cs, j);
    }
    out->copy = best != nullptr;
    return best != nullptr;
}

// The newest entry of a journal counting for the file at hand that the
// file accounts for and that is not accounted for yet; else one it is a
// copy of.
static bool pick(Census &cs, RunFolder *f, FolderCensus &c, const AtHand &a, CensusMode mode,
                 std::vector<CensusNote> *notes, CensusEntry *out)
{
    std::uint64_t name_hash = fingerprint(reinterpret_cast<const unsigned char *>(a.name.data()), a.name.size());
    std::vector<WholeFound> flush;
    const CensusJournal *best = nullptr;
    for (std::size_t k = 0; k < c.journals.size(); k++) {
        CensusJournal &j = c.journals[k];
        if (j.gone || !j.read || !census_counts(j, a.owner))
            continue;
        for (std::size_t i = 0; i < j.entries.size() && !j.gone; i++) {
            CensusItem &e = j.entries[i];
            // These answers can go out of date: a file that was busy may since have been released,
            // and is then found marked. Only entries tied to the file at hand, by identity or
            // name, are looked for again.
            bool again = e.found == EntryFound::busy || e.found == EntryFound::elsewhere ||
                         e.found == EntryFound::unknown || e.found == EntryFound::changed;
            if (again && (e.file == a.id || e.s.id == a.id || e.s.name_hash == name_hash))
                census_find_file(cs, f, c, j, e, mode, flush, notes);
            if (e.found == EntryFound::marked && e.file == a.id && fits(e.s, a.now, a.size) &&
                (!best || newer(j, *best))) {
                best = &j;
                out->which = k, out->entry = i;
            }
        }
    }
    // Whole files met on the way are still open here, and their entries count as whole before the
    // flush has proved it; this settles both.
    census_flush_found(flush);
    out->copy = false;
    return best != nullptr || pick_copy(cs, f, c, a, out);
}

bool census_entry(Census &cs, RunFolder *f, const AtHand &a, CensusMode mode, std::vector<CensusNote> *notes,
                  CensusEntry *out)
{
    FolderCensus &c = cs.folders[f];
    // Must precede census_take, which reads another user's journals only for the owners noted
    // here.
    if (!a.owner.empty())
        c.owners.insert(a.owner);
    census_take(cs, f, mode, notes);
    bool found = pick(cs, f, c, a, mode, notes, out);
    if (!found && census_may_have_changed(f, c)) { // a journal made by another run since
        census_list(cs, f, c, mode);
        census_take(cs, f, mode, notes);
        found = pick(cs, f, c, a, mode, notes, out);
    }
    if (!found)
        return false;
    CensusJournal &j = c.journals[out->which];
    // The choice rested on summaries, so the full entry is read now. If that fails the journal is
    // dropped and the call reports no entry.
    if (!census_open(cs, f, j) || !journal_entry_at(j.h, j.head, j.entries[out->entry].s, &out->e)) {
        census_drop(cs, j);
        return false;
    }
    // The handle still belongs to the census: the caller must not close it, and gives it back
    // through census_done.
    out->journal = j.h;
    out->own = j.all;
    return true;
}

bool census_changed(Census &cs, RunFolder *f, const AtHand &a)
{
    // Sees only what earlier searches recorded, so it is meaningful after census_entry has run for
    // the same file.
    for (const CensusJournal &j : cs.folders[f].journals)
        for (const CensusItem &e : j.entries)
            if (!j.gone && census_counts(j, a.owner) && e.found == EntryFound::changed && e.file == a.id)
                return true;
    return false;
}

bool census_stranger(Census &cs, RunFolder *f, const AtHand &a)
{
    FolderCensus &c = cs.folders[f];
    ForeignReading r;
    for (std::size_t k = 0; k < c.journals.size(); k++)
        if (!c.journals[k].gone && !c.journals[k].read && !census_counts(c.journals[k], a.owner))
            census_read(cs, f, c, c.journals[k], r);
    return foreign_fits(c.noted, a.id, a.now, a.size);
}

bool census_vouched(Census &cs, RunFolder *f, const FileId &id)
{
    for (const CensusJournal &j : cs.folders[f].journals)
        for (const CensusItem &e : j.entries)
            if (j.head.undo && j.all && e.found == EntryFound::whole && e.as_original && e.file == id)
                return true;
    return false;
}

void census_done(Census &cs, RunFolder *f, CensusEntry &c, bool restored)
{
    FolderCensus &fc = cs.folders[f];
    CensusJournal &j = fc.journals[c.which];
    if (restored && !j.gone && c.copy) {
        // The entry's own file is a different one, so its state is left alone. With two marked
        // copies, restoring the first clears the flag, the new scan meets the second and sets it
        // again, and the journal stays.
        for (CensusJournal &other : fc.journals) // the folder is looked at again for copies of theirs
            other.copied = false;
        census_remove_accounted(cs, f, fc);
    } else if (restored && !j.gone) {
        CensusItem &done = j.entries[c.entry];
        done.found = EntryFound::restored;
        // Set before the removal below, which would otherwise take an undo's journal before the
        // run's end.
        j.held = j.held || (j.head.undo && cs.undo); // as in find_file
        // Other journals that named the file (an older one of the same
        // conversion) find it as it is now.
        std::vector<WholeFound> flush;
        for (CensusJournal &other : fc.journals)
            for (CensusItem &e : other.entries)
                if (&e != &done && !other.gone && e.file == done.file &&
                    (e.found == EntryFound::marked || e.found == EntryFound::changed))
                    census_find_file(cs, f, fc, other, e, CensusMode::convert, flush, nullptr);
        // A failed flush sets its entry back to unknown, so this has to come before the removal.
        census_flush_found(flush);
        census_remove_accounted(cs, f, fc);
    }
    if (!j.gone)
        census_release(cs, j);
    c.journal = -1;
}

void census_finish(Census &cs)
{
    for (auto &c : cs.folders) {
        // Clearing held lifts only that one bar: a journal that is partial, copied or has an
        // unsettled entry still stays.
        for (CensusJournal &j : c.second.journals)
            j.held = false;
        census_remove_accounted(cs, c.first, c.second);
    }
}

Census::~Census()
{
    for (auto &c : folders)
        for (CensusJournal &j : c.second.journals)
            if (j.h >= 0)
                fileops->close(j.h);
}
