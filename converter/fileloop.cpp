#include "fileloop.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "adfils.h"
#include "console.h"
#include "convert.h"
#include "journal.h"
#include "messages.h"
#include "output.h"

PRMS prms;

// Files whose conversion began in this run, however it ended.
static std::set<FileId> converted;

void forget_converted()
{
    converted.clear();
    journal_forget();
}

// The question, or with -y the abort test. Returns false to skip the file.
static bool ask(const char *path, const ADH &adh, bool *abort)
{
    if (!prms.yes) {
        say(MSG_QUESTION, path, coding_name(adh.ictln), other_coding_name(adh.ictln));
        return lower_ascii(console_getkey()) == 'y';
    }
    if (console_keywaiting()) {
        console_getkey();
        say(MSG_ABORT);
        *abort = lower_ascii(console_getkey()) == 'y';
    }
    return !*abort;
}

// The checks of a header just read; prints why a file is left alone.
static FileOutcome judge(const char *path, const ADH &adh, std::int64_t size, bool *go)
{
    *go = false;
    if (adh.bpack != 'N') {
        say(MSG_PACKED, path);
    } else if (adh.ictln != coding_2s && adh.ictln != coding_offset) {
        say(MSG_UNKNOWN_CODING, path, long(adh.ictln));
    } else if ((prms.offset22s && adh.ictln == coding_2s) ||
               (prms._2s2offset && adh.ictln == coding_offset)) {
        say(MSG_ALREADY, path, coding_name(adh.ictln));
    } else if (adh.lenpnt < 0) {
        say(MSG_NEGATIVE, path);
        return FileOutcome::failed;
    } else if (adh.lenpnt > 0 && size < sample_offset + 2 * std::int64_t(adh.lenpnt)) {
        say(MSG_SHORTER, path);
        return FileOutcome::failed;
    } else {
        *go = true;
    }
    return FileOutcome::done;
}

// The header and the size again, after the answer: the question was about them.
static bool unchanged(const OpenedFile &f, const unsigned char *raw)
{
    unsigned char now[adh_size];
    std::int64_t size;
    return fileops->seek(f.handle, 0) && fileops->read(f.handle, now, adh_size) == adh_size &&
           std::memcmp(now, raw, adh_size) == 0 && fileops->size(f.handle, &size) && size == f.size;
}

// What a failed conversion leaves to say, and whether its journal may go.
static void after_failure(const char *path, const OpenedFile &f, Journal &j, ConvertResult r)
{
    if (r == ConvertResult::unflushed) {
        r = journal_undo(j, f.handle) ? ConvertResult::restored : ConvertResult::damaged;
        if (r == ConvertResult::restored)
            say(MSG_RESTORED, path);
    }
    if (r == ConvertResult::restored) {
        journal_remove(&j);
        return;
    }
    std::int64_t size;
    if (fileops->size(f.handle, &size) && size < j.size) { // cut short: no run can do more
        say(MSG_DAMAGED, path);
        journal_remove(&j);
    } else {
        say(MSG_DAMAGED_RETRY, path); // the journal stays for the next run
    }
}

// The journal on stable storage, then the conversion, with terminating
// signals held until the file is closed and its journal gone.
static FileOutcome convert_held(const char *path, const std::string &folder, OpenedFile &f,
                                const unsigned char *raw, ADH &adh)
{
    hold_signals();
    Journal j;
    FileOutcome outcome = FileOutcome::failed;
    switch (journal_write(&j, folder, f.handle, f.id, path, raw, f.size)) {
    case JournalWrite::ok: {
        converted.insert(f.id);
        ConvertResult r = convert(f.handle, path, raw, &adh);
        if (r == ConvertResult::converted) {
            journal_remove(&j);
            outcome = FileOutcome::done;
        } else {
            after_failure(path, f, j, r);
        }
        break;
    }
    case JournalWrite::denied:
    case JournalWrite::failed:
        say(MSG_NO_JOURNAL, path);
        break;
    case JournalWrite::unread:
        say(MSG_READING, path);
        break;
    case JournalWrite::stopped:
        say(MSG_RESTORED, path);
        break;
    }
    if (!fileops->close(f.handle)) {
        say(MSG_WRITING, path);
        outcome = FileOutcome::failed;
    }
    release_signals();
    return outcome;
}

// A file left by an interrupted run is put back (or left alone, said why)
// before anything else looks at it. False if the file is to be left.
static bool recover(const char *path, const std::string &folder, const OpenedFile &f, FileOutcome *outcome)
{
    hold_signals();
    Recovery r = journal_recover(folder, f.handle, f.id);
    release_signals();
    switch (r) {
    case Recovery::none:
    case Recovery::removed:
        return true;
    case Recovery::restored:
        say(MSG_RECOVERED, path);
        return true;
    case Recovery::missing:
        say(MSG_JOURNAL_MISSING, path);
        break;
    case Recovery::unrestorable:
        say(MSG_UNRESTORABLE, path);
        break;
    case Recovery::failed:
        say(MSG_DAMAGED_RETRY, path);
        break;
    }
    *outcome = FileOutcome::failed;
    return false;
}

// The checks of an open file in their order, the question, the conversion.
static FileOutcome handle_open(const Match &m, const char *path, OpenedFile &f, bool *closed)
{
    if (fileops->lock(f.handle) == LockResult::held) {
        say(MSG_IN_USE, path);
        return FileOutcome::failed;
    }
    if (converted.count(f.id)) {
        say(MSG_SEEN, path);
        return FileOutcome::done;
    }
    std::string folder;
    if (!fileops->real_folder(m.path.c_str(), &folder)) {
        say(MSG_NO_JOURNAL, path);
        return FileOutcome::failed;
    }
    FileOutcome outcome = FileOutcome::done;
    if (!recover(path, folder, f, &outcome))
        return outcome;
    unsigned char raw[adh_size];
    ADH adh;
    bool go = false, abort = false;
    if (!fileops->seek(f.handle, 0) || fileops->read(f.handle, raw, adh_size) != adh_size) {
        say(MSG_READ_ERROR, path);
        return FileOutcome::failed;
    }
    adh_decode(raw, &adh);
    outcome = judge(path, adh, f.size, &go);
    if (!go || !ask(path, adh, &abort))
        return abort ? FileOutcome::aborted : outcome;
    if (!unchanged(f, raw)) {
        say(MSG_CHANGED, path);
        return FileOutcome::failed;
    }
    *closed = true;
    return convert_held(path, folder, f, raw, adh);
}

static FileOutcome handle_file(const Match &m, const char *path)
{
    OpenedFile f;
    if (is_journal_name(m.path)) {
        say(MSG_JOURNAL, path);
        return FileOutcome::done;
    }
    if (!fileops->open_rw(m.path.c_str(), m.id, m.follow, &f)) {
        say(MSG_CANNOT_OPEN, path);
        return FileOutcome::failed;
    }
    bool closed = false;
    FileOutcome outcome = handle_open(m, path, f, &closed);
    if (!closed)
        fileops->close(f.handle); // nothing was written, or the recovery flushed what it wrote
    return outcome;
}

FileOutcome handle_match(const Match &m)
{
    std::string shown = printable(m.path);
    const char *path = shown.c_str();
    switch (m.kind) {
    case MatchKind::file:
        return handle_file(m, path);
    case MatchKind::not_regular:
        say(MSG_CANNOT_OPEN, path);
        break;
    case MatchKind::foreign_link:
        say(MSG_FOREIGN_LINK, path);
        break;
    case MatchKind::unsearchable:
        say(MSG_CANNOT_SEARCH, path);
        break;
    case MatchKind::none:
        say(MSG_NO_MATCH, path);
        break;
    }
    return FileOutcome::failed;
}
