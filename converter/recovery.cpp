#include "recovery.h"

#include <cstring>

#include "console.h"
#include "convert.h"
#include "entryfit.h"
#include "header.h"

// Puts back every converted unit, then the original header, each on
// stable storage.
static bool restore(const JournalEntry &e, filehandle f, filehandle j)
{
    Units c = count_units(e, f, j, true);
    return c.io_ok && c.covers && c.torn == 0 && fileops->flush(f) &&
           fileops->write_at(f, 0, e.raw, adh_size) == adh_size && fileops->flush(f);
}

// The file at hand, for the census; false if its size cannot be told.
static bool at_hand(AtHand *a, const std::string &name, filehandle f, const FileId &id, const unsigned char *header)
{
    a->h = f, a->id = id, a->name = name, a->now = header;
    if (!fileops->owner_of(f, &a->owner))
        a->owner.clear();
    return fileops->size(f, &a->size);
}

Recovery recover_file(Census &census, RunFolder *folder, const std::string &name, filehandle f, const FileId &id,
                      CensusMode mode, Header *header, Recovered *met)
{
    std::vector<CensusNote> *notes = &met->notes;
    if (!header->valid)
        *header = read_header(f);
    const Header seen = *header;
    bool marked = seen.valid && is_mark(seen.adh.ictln);
    header->valid = seen.valid && !marked; // a marked file is never handled as it is
    if (!marked) { // whole by construction: no journal writes to it
        if (census_journals(census, folder, mode))
            census_take(census, folder, mode, notes);
        met->by_undo = census_vouched(census, folder, id);
        return Recovery::none;
    }
    AtHand a;
    bool sized = at_hand(&a, name, f, id, seen.raw);
    CensusEntry c;
    if (!sized || !census_entry(census, folder, a, mode, notes, &c))
        return !sized                                ? Recovery::missing
               : census_changed(census, folder, a)  ? Recovery::changed
               : census_stranger(census, folder, a) ? Recovery::stranger
                                                    : Recovery::missing;
    Units u = count_units(c.e, f, c.journal, false);
    Recovery r = !u.covers ? Recovery::missing : !u.io_ok || u.torn > 0 ? Recovery::unrestorable : Recovery::restored;
    if (r != Recovery::restored || mode == CensusMode::survey) {
        census_done(census, folder, c, false);
        return r == Recovery::restored ? Recovery::interrupted : r;
    }
    hold_signals();
    bool back = restore(c.e, f, c.journal);
    if (back && c.e.times.kept) // its time as that run found it, on stable storage before the journal goes
        fileops->set_mtime(f, c.e.times.before, true);
    census_done(census, folder, c, back);
    release_signals();
    met->by_undo = back && c.e.undo && c.own && !c.copy; // a copy is not the file an undo is for
    return back ? Recovery::restored : Recovery::failed;
}

bool journal_undo(const Journal &j, std::size_t file, filehandle h)
{
    const JournalFile &f = j.files[file];
    OpenedFile jf;
    if (!fileops->open_at(j.dir, j.name.c_str(), false, &jf, nullptr))
        return false;
    std::vector<JournalEntry> entries;
    journal_entries(jf.handle, &entries);
    const JournalEntry *e = nullptr;
    for (const JournalEntry &c : entries)
        if (c.number == file && c.id == f.id)
            e = &c;
    // The target header may be on disk: the mark goes back first, so that
    // no crash meanwhile leaves the target coding over half the samples.
    ADH adh;
    adh_decode(f.raw, &adh);
    adh.ictln = std::int16_t(coding_mark + other_coding(adh.ictln));
    unsigned char mark[adh_size];
    adh_encode(&adh, mark);
    bool ok = e && fileops->write_at(h, 0, mark, adh_size) == adh_size && fileops->flush(h) &&
              restore(*e, h, jf.handle);
    fileops->close(jf.handle);
    return ok;
}
