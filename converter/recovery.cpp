#include "recovery.h"

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "console.h"
#include "dirsearch.h"
#include "convert.h"
#include "samples.h"

// ---- the run's folders: each opened once, its journals read once

struct FolderState {
    folderhandle dir = -1;         // open, or -1 (closed to make room)
    std::uint64_t used = 0;        // when it was last asked for
    bool listed = false;           // entries are read
    bool kept = false;             // a journal of this run lives in it: never closed to make room
    std::vector<JournalEntry> entries; // of every journal in it
};

static std::map<std::string, FolderState> folders;
static std::set<FileId> held_by_us; // files this run has locked

void recovery_holds(const FileId &id, bool held)
{
    if (held)
        held_by_us.insert(id);
    else
        held_by_us.erase(id);
}
static std::uint64_t ticks;
constexpr std::size_t open_folders_max = 8; // a tree of many folders keeps few handles

static void make_room()
{
    std::size_t open = 0;
    FolderState *oldest = nullptr;
    for (auto &f : folders)
        if (f.second.dir >= 0) {
            open++;
            if (!f.second.kept && (!oldest || f.second.used < oldest->used))
                oldest = &f.second;
        }
    if (open >= open_folders_max && oldest) {
        fileops->close_folder(oldest->dir);
        oldest->dir = -1;
    }
}

static FolderState *folder_state(const std::string &folder)
{
    FolderState &s = folders[folder];
    if (s.dir < 0) {
        make_room();
        if (!fileops->open_folder(folder.c_str(), &s.dir)) {
            s.dir = -1;
            return nullptr;
        }
    }
    s.used = ++ticks;
    return &s;
}

void keep_folder(folderhandle d, bool kept)
{
    for (auto &f : folders)
        if (f.second.dir == d)
            f.second.kept = kept;
}

bool run_folder(const std::string &folder, folderhandle *d)
{
    FolderState *s = folder_state(folder);
    if (s)
        *d = s->dir;
    return s != nullptr;
}

// Typed folders resolved: a match that may not end in a link lies in the
// folder its typed folder resolves to.
static std::map<std::string, std::string> resolved;

bool match_folder(const Match &m, std::string *folder, std::string *name)
{
    std::size_t cut = dir_part_length(m.path);
    std::string typed = m.path.substr(0, cut);
    auto it = m.follow ? resolved.end() : resolved.find(typed);
    if (it != resolved.end()) {
        *folder = it->second;
        *name = m.path.substr(cut);
        return true;
    }
    if (!fileops->real_path(m.path.c_str(), folder, name))
        return false;
    if (!m.follow)
        resolved[typed] = *folder;
    return true;
}

void recovery_forget()
{
    resolved.clear();
    for (auto &f : folders)
        if (f.second.dir >= 0)
            fileops->close_folder(f.second.dir);
    folders.clear();
    held_by_us.clear();
}

// A journal that a run left half-written when it ended (no other run holds
// it) is removed when a run first looks at its folder; only our own. It is
// locked first, so that a run that has just made it and not yet locked it
// finds it taken and begins another.
static void remove_leftover(folderhandle d, const std::string &name)
{
    OpenedFile f;
    std::string owner;
    if (!fileops->open_at(d, name.c_str(), true, &f, &owner))
        return;
    bool dead = fileops->trusts(owner, -1) && fileops->lock(f.handle) == LockResult::locked;
    if (dead)
        fileops->remove_at(d, name.c_str());
    fileops->close(f.handle);
}

static void list_folder(FolderState &s)
{
    std::vector<std::string> names;
    fileops->list_journals(s.dir, &names);
    s.entries.clear();
    for (const std::string &name : names) {
        bool tmp;
        if (!journal_file_name(name, &tmp))
            continue;
        if (tmp) {
            if (!s.listed)
                remove_leftover(s.dir, name);
            continue;
        }
        OpenedFile f;
        std::string owner;
        if (!fileops->open_at(s.dir, name.c_str(), false, &f, &owner))
            continue;
        std::size_t first = s.entries.size();
        journal_entries(f.handle, &s.entries);
        fileops->close(f.handle);
        for (std::size_t i = first; i < s.entries.size(); i++)
            s.entries[i].journal = name, s.entries[i].owner = owner;
    }
    s.listed = true;
}

static void forget_journal(FolderState &s, const std::string &journal)
{
    for (std::size_t i = 0; i < s.entries.size(); i++)
        if (s.entries[i].journal == journal)
            s.entries.erase(s.entries.begin() + long(i--));
}

// ---- a file as it is now, and the entries that fit it

static bool read_at(filehandle h, std::int64_t at, void *buf, std::size_t n)
{
    return fileops->read_at(h, at, buf, n) == n;
}

struct Seen {
    bool ok = false;          // header and size could be read
    bool marked = false;      // the in-progress mark
    unsigned char now[adh_size] = {};
    std::int64_t size = 0;
};

// The header (read here unless `given`), and the size where an entry may
// need it.
static Seen look(filehandle f, bool with_size, const unsigned char *given = nullptr)
{
    Seen s;
    if (given)
        std::memcpy(s.now, given, adh_size);
    s.ok = (given || read_at(f, 0, s.now, adh_size)) && (!with_size || fileops->size(f, &s.size));
    ADH adh;
    adh_decode(s.now, &adh);
    s.marked = s.ok && (adh.ictln == coding_mark + coding_2s || adh.ictln == coding_mark + coding_offset);
    return s;
}

enum class HeaderForm { original, marked, target, none };

static HeaderForm form_of(const JournalEntry &e, const unsigned char *now)
{
    if (std::memcmp(now, e.raw, adh_size) == 0)
        return HeaderForm::original;
    ADH adh;
    adh_decode(e.raw, &adh);
    std::int16_t target = adh.ictln == coding_2s ? coding_offset : coding_2s;
    unsigned char want[adh_size];
    for (std::int16_t c : {std::int16_t(coding_mark + target), target}) {
        adh.ictln = c;
        adh_encode(&adh, want);
        if (std::memcmp(now, want, adh_size) == 0)
            return c == target ? HeaderForm::target : HeaderForm::marked;
    }
    return HeaderForm::none;
}

// The entry could describe the file as it is: a header a conversion could
// start from, whose length and delta the entry repeats, the file's size,
// and the file's header in one of its three forms.
static bool fits(const JournalEntry &e, const Seen &s)
{
    ADH adh;
    adh_decode(e.raw, &adh);
    bool sound = adh.bpack == 'N' && (adh.ictln == coding_2s || adh.ictln == coding_offset) && adh.lenpnt >= 0 &&
                 adh.lenpnt == e.lenpnt && e.delta == delta_to(adh.ictln == coding_2s ? coding_offset : coding_2s) &&
                 (adh.lenpnt == 0 || e.size >= sample_offset + area_bytes(adh.lenpnt));
    return sound && s.ok && e.size == s.size && form_of(e, s.now) != HeaderForm::none;
}

// By identity, or where that differs (a copy, a stick mounted again, the
// other platform) by the name it recorded in the same folder.
static bool names_file(const JournalEntry &e, const FileId &id, const std::string &name)
{
    return e.id == id || (!e.name.empty() && e.name == name);
}

static bool newer(const JournalEntry &a, const JournalEntry &b)
{
    return a.created > b.created || (a.created == b.created && a.tag > b.tag);
}

// The newest entry that names and fits the file, of a trusted journal or of
// a stranger's.
static const JournalEntry *best(const FolderState &fs, const Seen &s, const std::string &name, filehandle f,
                                const FileId &id, bool trusted)
{
    const JournalEntry *b = nullptr;
    for (const JournalEntry &e : fs.entries)
        if (names_file(e, id, name) && fileops->trusts(e.owner, f) == trusted && fits(e, s) && (!b || newer(e, *b)))
            b = &e;
    return b;
}

// The trusted entry for a marked file; the folder is read again if it has
// none (a journal made by another run since it was read). s gets the
// file's size where an entry may need it.
static const JournalEntry *trusted_entry(FolderState &fs, Seen &s, const std::string &name, filehandle f,
                                         const FileId &id)
{
    if (!fs.listed)
        list_folder(fs);
    if (s.ok && (s.marked || !fs.entries.empty()))
        s.ok = fileops->size(f, &s.size);
    const JournalEntry *e = best(fs, s, name, f, id, true);
    if (!e && s.marked) {
        list_folder(fs);
        e = best(fs, s, name, f, id, true);
    }
    return e;
}

// The journal of e open again, and still trusted: what was listed may have
// been replaced since.
static bool open_journal(FolderState &fs, const JournalEntry &e, filehandle f, OpenedFile *j)
{
    std::string owner;
    if (!fileops->open_at(fs.dir, e.journal.c_str(), false, j, &owner))
        return false;
    if (fileops->trusts(owner, f))
        return true;
    fileops->close(j->handle);
    return false;
}

// ---- judging a file against its entry

struct Census {
    std::int64_t original = 0, converted = 0, torn = 0;
    bool io_ok = true;
    bool covers = true; // the records cover exactly the sample area
};

// Judges every unit of the file's samples; with restore, writes each
// converted one back as it was. A unit in neither state is never written.
static Census census(const JournalEntry &e, filehandle f, filehandle j, bool restore)
{
    Census c;
    PrintReader p;
    prints_begin(&p, j, e);
    std::int64_t area = area_bytes(e.lenpnt);
    std::uint16_t back = std::uint16_t(-e.delta);
    unsigned char unit[unit_bytes];
    unsigned char *buf = journal_sample_buf;
    for (std::int64_t done = 0; done < area && c.io_ok && c.covers;) {
        std::size_t n = std::size_t(area - done < std::int64_t(chunk_bytes) ? area - done : chunk_bytes);
        if (!read_at(f, sample_offset + done, buf, n)) {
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

// Puts back every converted unit, then the original header, each on
// stable storage.
static bool restore(const JournalEntry &e, filehandle f, filehandle j)
{
    Census c = census(e, f, j, true);
    return c.io_ok && c.covers && c.torn == 0 && fileops->flush(f) &&
           fileops->write_at(f, 0, e.raw, adh_size) == adh_size && fileops->flush(f);
}

// ---- a journal goes only once every file it names is whole or gone, and
// on stable storage as it is

// Opens each other file of journal `journal` (into `others`, to be flushed
// and closed by the caller); false if one is not whole: still marked as it
// describes, held by another run, or unknown by name.
static bool others_whole(FolderState &fs, const std::string &journal, const std::string &name, const FileId &id,
                         std::vector<OpenedFile> &others)
{
    for (const JournalEntry &e : fs.entries) {
        if (e.journal != journal || names_file(e, id, name))
            continue;
        if (e.name.empty())
            return false;
        OpenedFile o;
        if (!fileops->open_at(fs.dir, e.name.c_str(), true, &o, nullptr) &&
            !fileops->open_at(fs.dir, e.name.c_str(), false, &o, nullptr))
            continue; // gone
        others.push_back(o);
        Seen s = look(o.handle, true);
        bool busy = !held_by_us.count(o.id) && fileops->lock_query(o.handle) == LockState::held;
        if (!s.ok || busy || (s.marked && fits(e, s)))
            return false;
    }
    return true;
}

// Flushes f and the others of its journal, then removes the journal; the
// journal stays if any of it fails.
static void remove_if_whole(FolderState &fs, const std::string &journal, const std::string &name, filehandle f,
                            const FileId &id)
{
    std::vector<OpenedFile> others;
    bool whole = others_whole(fs, journal, name, id, others);
    if (whole && !(others.empty() ? fileops->flush(f) : fileops->sync_fs(f))) {
        whole = fileops->flush(f);
        for (const OpenedFile &o : others)
            whole = whole && fileops->flush(o.handle);
    }
    for (const OpenedFile &o : others)
        fileops->close(o.handle);
    if (whole && fileops->remove_at(fs.dir, journal.c_str()))
        forget_journal(fs, journal);
}

// Every trusted journal that names the whole file f goes, where it may.
static void clean_up(FolderState &fs, const std::string &name, filehandle f, const FileId &id)
{
    std::vector<std::string> journals;
    for (const JournalEntry &e : fs.entries)
        if (names_file(e, id, name) && fileops->trusts(e.owner, f))
            journals.push_back(e.journal);
    for (std::size_t i = 0; i < journals.size(); i++)
        if (i == 0 || journals[i] != journals[i - 1])
            remove_if_whole(fs, journals[i], name, f, id);
}

Recovery recover_file(const std::string &folder, const std::string &name, filehandle f, const FileId &id,
                      unsigned char *header, bool *have)
{
    Seen s = look(f, false, *have ? header : nullptr);
    *have = s.ok && !s.marked; // a marked file is never handled as it is
    std::memcpy(header, s.now, adh_size);
    FolderState *fs = folder_state(folder);
    if (!fs)
        return s.marked ? Recovery::missing : Recovery::none;
    const JournalEntry *found = trusted_entry(*fs, s, name, f, id);
    if (!s.marked) { // whole by construction: no journal writes to it
        clean_up(*fs, name, f, id);
        return Recovery::none;
    }
    if (!found)
        return best(*fs, s, name, f, id, false) ? Recovery::stranger : Recovery::missing;
    JournalEntry e = *found;
    OpenedFile j;
    if (!open_journal(*fs, e, f, &j)) {
        forget_journal(*fs, e.journal);
        return Recovery::missing;
    }
    Census c = census(e, f, j.handle, false);
    Recovery r = !c.covers ? Recovery::missing : !c.io_ok || c.torn > 0 ? Recovery::unrestorable : Recovery::restored;
    if (r == Recovery::restored) {
        hold_signals();
        if (!restore(e, f, j.handle))
            r = Recovery::failed;
        else
            remove_if_whole(*fs, e.journal, name, f, id);
        fileops->close(j.handle);
        release_signals();
    } else {
        fileops->close(j.handle);
    }
    return r;
}

SurveyState survey_recovery(const std::string &folder, const std::string &name, filehandle f, const FileId &id,
                            unsigned char *header, bool *have)
{
    Seen s = look(f, false, *have ? header : nullptr);
    *have = s.ok && !s.marked;
    std::memcpy(header, s.now, adh_size);
    if (!s.marked)
        return SurveyState::whole;
    FolderState *fs = folder_state(folder);
    const JournalEntry *e = fs ? trusted_entry(*fs, s, name, f, id) : nullptr;
    if (!e)
        return fs && best(*fs, s, name, f, id, false) ? SurveyState::stranger : SurveyState::missing;
    OpenedFile j;
    if (!open_journal(*fs, *e, f, &j))
        return SurveyState::missing;
    Census c = census(*e, f, j.handle, false);
    fileops->close(j.handle);
    if (!c.covers)
        return SurveyState::missing;
    return !c.io_ok || c.torn > 0 ? SurveyState::unrestorable : SurveyState::interrupted;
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
    adh.ictln = std::int16_t(coding_mark + (adh.ictln == coding_2s ? coding_offset : coding_2s));
    unsigned char mark[adh_size];
    adh_encode(&adh, mark);
    bool ok = e && fileops->write_at(h, 0, mark, adh_size) == adh_size && fileops->flush(h) &&
              restore(*e, h, jf.handle);
    fileops->close(jf.handle);
    return ok;
}
