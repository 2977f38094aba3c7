/*
 * Sifts the entries of another user's journal against the files now in the folder. foreign_entry
 * tries an entry's file by identity and then by name, through glances cached in ForeignReading,
 * and puts a hash in noted where the file's owner is not trusted. foreign_settle has to sort those
 * hashes before foreign_fits can find one, since it searches by bisection.
 */
#include "foreign.h"

#include <algorithm>

#include "fingerprint.h"
#include "samples.h"

bool name_with_id(const std::vector<FolderName> &names, std::uint64_t volume, const FileId &id, std::string *name)
{
    if (id.volume != volume)
        return false;
    auto it = std::lower_bound(names.begin(), names.end(), id.index,
                               [](const FolderName &n, std::uint64_t i) { return n.index < i; });
    if (it == names.end() || it->index != id.index)
        return false;
    *name = it->name;
    return true;
}

// What an entry says of a file of the folder that is not its journal
// owner's: the file (by its identity, or at its name) and its size as stat
// gave them, and the header the entry fits.
static std::uint64_t note_of(const FileId &file, std::int64_t size, std::uint64_t raw_hash, std::uint16_t delta,
                             std::int32_t lenpnt)
{
    // Five 64-bit words leave no padding to hash. The cast of lenpnt keeps its sign out of delta's
    // half: delta 1 with lenpnt -1 packs to 0x1FFFFFFFF.
    std::uint64_t v[5] = {file.volume, file.index, std::uint64_t(size), raw_hash,
                          std::uint64_t(delta) << 32 | std::uint32_t(lenpnt)};
    return fingerprint(reinterpret_cast<const unsigned char *>(v), sizeof v);
}

static Glance &glance(ForeignReading &r, const std::string &name)
{
    auto known = r.looked.find(name);
    if (known != r.looked.end())
        return known->second;
    Glance &g = r.looked[name];
    g.there = fileops->stat_at(r.dir, name.c_str(), &g.st) && g.st.regular;
    return g;
}

static const Seen *header_of(ForeignReading &r, const std::string &name, Glance &g)
{
    if (!g.read) {
        // Set before the open, so that a file that cannot be opened is not tried again for later
        // entries.
        g.read = true;
        OpenedFile o;
        if (fileops->open_at(r.dir, name.c_str(), false, &o, nullptr)) {
            if (o.id == g.st.id)
                g.seen = seen_of(o.handle);
            fileops->close(o.handle);
        }
    }
    return g.seen.ok ? &g.seen : nullptr;
}

EntryTake foreign_entry(void *ctx, const EntrySummary &s, const std::string &name)
{
    ForeignReading &r = *static_cast<ForeignReading *>(ctx);
    std::string by_id;
    bool id_there = name_with_id(*r.names, r.volume, s.id, &by_id) && by_id != name;
    EntryTake take = EntryTake::no_file;
    // Pass 0 takes the name found by identity, pass 1 the entry's own name; where the two are
    // equal only pass 1 runs.
    for (int k = id_there ? 0 : 1; k < 2; k++) {
        const std::string &n = k == 0 ? by_id : name;
        Glance &g = glance(r, n);
        if (!g.there || g.st.size != s.size || (k == 0 && !(g.st.id == s.id)))
            continue;
        if (!fileops->trusts(r.owner, g.st.owner)) {
            r.noted->push_back(note_of(g.st.id, s.size, s.raw_hash, s.delta, s.lenpnt));
            take = EntryTake::leave;
            continue;
        }
        const Seen *seen = header_of(r, n, g);
        if (!seen || !fits(s, seen->now, seen->size))
            continue;
        // The insert fails for a file already kept, so a second entry for it is left.
        if (seen->marked) // one entry a file: a run writes no more
            return r.kept.insert(g.st.id).second ? EntryTake::keep : EntryTake::leave;
        // It fits but is unmarked: the loop goes on, as the other name may lead to a marked file.
        take = EntryTake::leave;
    }
    return take;
}

void foreign_settle(std::vector<std::uint64_t> *noted)
{
    std::sort(noted->begin(), noted->end());
    noted->erase(std::unique(noted->begin(), noted->end()), noted->end());
    noted->shrink_to_fit();
}

bool foreign_fits(const std::vector<std::uint64_t> &noted, const FileId &id, const unsigned char *now,
                  std::int64_t size)
{
    // The entry a marked file fits: its header with the original coding,
    // by the mark's target.
    ADH adh;
    adh_decode(now, &adh);
    EntrySummary s;
    s.size = size, s.raw_hash = marked_original_hash(now), s.lenpnt = adh.lenpnt;
    s.delta = delta_to(std::int16_t(adh.ictln - coding_mark));
    // The note is found only if identity, size and header fields equal those hashed in
    // foreign_entry.
    return fits(s, now, size) &&
           std::binary_search(noted.begin(), noted.end(), note_of(id, size, s.raw_hash, s.delta, s.lenpnt));
}
