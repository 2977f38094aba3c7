#include "fileloop.h"

#include <cstdio>
#include <set>
#include <string>

#include "adfils.h"
#include "console.h"
#include "convert.h"
#include "messages.h"
#include "output.h"

PRMS prms;

// Files whose conversion began in this run, however it ended.
static std::set<FileId> converted;

void forget_converted() { converted.clear(); }

// The question, or with -y the abort test. Returns false to skip the file.
static bool ask(const char *path, const ADH &adh, bool *abort)
{
    if (!prms.yes) {
        say(MSG_QUESTION, path, coding_name(adh.ictln), other_coding_name(adh.ictln));
        return lower_ascii(console_answer()) == 'y';
    }
    if (console_keywaiting()) {
        console_getkey();
        say(MSG_ABORT);
        *abort = lower_ascii(console_answer()) == 'y';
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
    } else if (adh.lenpnt > 0 && size < sample_offset + 2 * std::int64_t(adh.lenpnt)) {
        say(MSG_SHORTER, path);
        return FileOutcome::failed;
    } else {
        *go = true;
    }
    return FileOutcome::done;
}

// Converts with terminating signals held until the file is closed.
static FileOutcome convert_held(const char *path, OpenedFile &f, const unsigned char *raw, ADH &adh)
{
    hold_signals();
    converted.insert(f.id);
    ConvertResult r = convert(f.handle, path, raw, &adh);
    bool closed = fileops->close(f.handle);
    if (!closed)
        say(MSG_WRITING, path);
    release_signals();
    return r == ConvertResult::converted && closed ? FileOutcome::done : FileOutcome::failed;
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
    FileOutcome outcome = FileOutcome::done;
    bool go = false, abort = false;
    unsigned char raw[adh_size];
    ADH adh;
    if (converted.count(f.id)) {
        say(MSG_SEEN, path);
    } else if (fileops->read(f.handle, raw, adh_size) != adh_size) {
        say(MSG_READ_ERROR, path);
        outcome = FileOutcome::failed;
    } else {
        adh_decode(raw, &adh);
        outcome = judge(path, adh, f.size, &go);
        go = go && ask(path, adh, &abort);
    }
    if (go)
        return convert_held(path, f, raw, adh);
    fileops->close(f.handle); // nothing was written
    return abort ? FileOutcome::aborted : outcome;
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
