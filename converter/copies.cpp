#include "copies.h"

#include <map>

#include "entryfit.h"
#include "filename.h"

bool copy_of(const CopyOf &c, filehandle f, const unsigned char *now, std::int64_t size, JournalEntry *e)
{
    if (!fits(c.s, now, size) || form_of(c.s, now) != Form::marked || !journal_entry_at(c.journal, c.head, c.s, e))
        return false;
    return restorable(count_units(*e, f, c.journal, false));
}

std::vector<bool> marked_copies(folderhandle d, const std::vector<FolderName> &names,
                                const std::set<std::uint64_t> &own, const std::vector<CopyOf> &of,
                                std::size_t groups)
{
    std::vector<bool> copied(groups, false);
    std::multimap<std::int64_t, const CopyOf *> by_size;
    for (const CopyOf &c : of)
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
        auto range = by_size.equal_range(s.size);
        for (auto it = range.first; s.ok && s.marked && it != range.second; ++it) {
            JournalEntry e;
            if (!copied[it->second->group] && copy_of(*it->second, o.handle, s.now, s.size, &e))
                copied[it->second->group] = true;
        }
        fileops->close(o.handle);
    }
    return copied;
}
