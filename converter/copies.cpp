/*
 * Looks through a folder for marked files that a journal entry could put back. marked_copies
 * indexes the entries by size, opens a file only when its size matches one, fingerprints its first
 * unit once and offers it to the entries of that size. copy_of runs its cheap checks first, header
 * and first fingerprint, and reads all the samples through count_units only when those pass.
 */
#include "copies.h"

#include <map>

#include "entryfit.h"
#include "filename.h"
#include "samples.h"

FirstUnit first_unit(filehandle f, const unsigned char *now)
{
    FirstUnit u;
    ADH adh;
    adh_decode(now, &adh);
    std::size_t len = std::size_t(std::min<std::int64_t>(area_bytes(adh.lenpnt), std::int64_t(unit_bytes)));
    unsigned char unit[unit_bytes];
    u.none = len == 0;
    u.ok = u.none || fileops->read_at(f, sample_offset, unit, len) == len;
    if (u.none || !u.ok)
        return u;
    u.as_is = fingerprint(unit, len);
    // The mark is coding_mark plus the target coding, so taking coding_mark off gives the target,
    // and the negated delta leads back from it.
    add_words(unit, len / 2, std::uint16_t(-delta_to(std::int16_t(adh.ictln - coding_mark))));
    u.back = fingerprint(unit, len);
    return u;
}

bool copy_of(CopyOf &c, const FirstUnit &u, filehandle f, const unsigned char *now, std::int64_t size,
             JournalEntry *e)
{
    if (!u.ok || !fits(c.s, now, size) || form_of(c.s, now) != Form::marked)
        return false;
    // Tried once per entry and kept, a failure too, so further files of this size cost no journal
    // read here.
    if (!c.first_read) {
        c.first_read = true;
        PrintReader p;
        c.first_ok = journal_entry_at(c.journal, c.head, c.s, e) && (prints_begin(&p, c.journal, *e), true) &&
                     prints_next(&p, &c.first);
    }
    // Either print will do: the conversion may or may not have reached this unit.
    if (!u.none && (!c.first_ok || (c.first != u.as_is && c.first != u.back)))
        return false;
    return journal_entry_at(c.journal, c.head, c.s, e) && restorable(count_units(*e, f, c.journal, false));
}

std::vector<bool> marked_copies(folderhandle d, const std::vector<FolderName> &names,
                                const std::set<std::uint64_t> &own, std::vector<CopyOf> &of, std::size_t groups)
{
    std::vector<bool> copied(groups, false);
    std::multimap<std::int64_t, CopyOf *> by_size;
    for (CopyOf &c : of)
        by_size.emplace(c.s.size, &c);
    for (const FolderName &n : names) {
        EntryInfo st;
        if (own.count(n.index) || is_journal_name(n.name) || !fileops->stat_at(d, n.name.c_str(), &st) ||
            !st.regular || own.count(st.id.index) || !by_size.count(st.size))
            continue;
        OpenedFile o;
        if (!fileops->open_at(d, n.name.c_str(), false, &o, nullptr))
            continue;
        Seen s = seen_of(o.handle);
        FirstUnit u;
        if (s.ok && s.marked)
            u = first_unit(o.handle, s.now);
        auto range = by_size.equal_range(s.size);
        for (auto it = range.first; u.ok && it != range.second; ++it) {
            JournalEntry e;
            if (!copied[it->second->group] && copy_of(*it->second, u, o.handle, s.now, s.size, &e))
                copied[it->second->group] = true;
        }
        fileops->close(o.handle);
    }
    return copied;
}
