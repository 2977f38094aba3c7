// What became of each entry, to the account and the record: its kind, and
// for a converted file what the run left of it.
#include "turn.h"

#include <cstring>

#include "account.h"
#include "console.h"
#include "content.h"
#include "logfile.h"
#include "messages.h"
#include "output.h"
#include "run.h"
#include "runlog.h"
#include "samples.h"
#include "status.h"

void report_entry(Run &run, const EntryReport &r)
{
    account_entry(run.account, r);
    runlog_entry(run.record, r);
}

void report_asides(Run &run, const std::vector<Aside> &asides)
{
    for (const Aside &a : asides)
        report_entry(run, a.entry);
}

// What this run left of a converted file, for the record: its identity,
// size, header and modification time, read back, and the hash of its
// content, its samples' digests taken as they were written.
static void after_conversion(Turn &t)
{
    EntryReport &r = t.rep;
    r.id = t.f.id;
    unsigned char head[sample_offset]; // the header area, read once for both
    r.after = fileops->size(t.f.handle, &r.size) && r.size >= std::int64_t(adh_size);
    std::size_t n = std::size_t(r.size < sample_offset ? r.size : sample_offset);
    r.after = r.after && fileops->read_at(t.f.handle, 0, head, n) == n && fileops->mtime(t.f.handle, &r.mtime);
    if (r.after)
        std::memcpy(r.header, head, adh_size);
    r.hashed = r.after && content_hash(t.f.handle, r.size, t.adh.lenpnt, t.groups, &r.hash, head);
}

// The kind of a turn's entry by its stage; false if it is not reported:
// a file to convert that an abort or a signal left before its conversion,
// or whose conversion a signal undid, is not reached, unless an interrupted
// run's conversion of it was put back first.
static bool kind_of(const Turn &t, EntryKind *kind)
{
    bool failed = t.outcome == FileOutcome::failed, recovered = t.rep.recovered;
    switch (t.stage) {
    case Stage::converting:
        if (!failed) {
            *kind = EntryKind::converted;
            return true;
        }
        if (t.result == ConvertResult::restored && stop_requested()) { // cut by a signal, put back
            *kind = EntryKind::restored;
            return recovered;
        }
        break;
    case Stage::to_convert:
    case Stage::unreached:
        if (!failed) { // left before its conversion began
            *kind = EntryKind::restored;
            return recovered;
        }
        break;
    case Stage::judged:
    case Stage::declined:
    case Stage::refused:
        if (failed)
            break;
        *kind = recovered                       ? EntryKind::restored
                : t.stage == Stage::declined ? EntryKind::declined
                                               : EntryKind::skipped;
        return true;
    }
    *kind = EntryKind::refused;
    return true;
}

void report_turn(Run &run, Turn &t)
{
    if (t.reported)
        return;
    t.reported = true;
    EntryReport &r = t.rep;
    report_asides(run, t.extras);
    EntryKind kind;
    if (!kind_of(t, &kind))
        return;
    r.kind = kind;
    bool converted = r.kind == EntryKind::converted, touched = t.stage == Stage::converting;
    r.path = t.m->path;
    r.mode = t.f.mode; // 0 if it was never opened
    status_reached(run.status, t.m->kind == MatchKind::file ? t.m->size : 0, touched ? area_bytes(t.adh.lenpnt) : 0,
                   touched && t.result == ConvertResult::converted);
    if (run.record.active) {
        if (t.m->kind == MatchKind::file || t.m->kind == MatchKind::not_regular)
            absolute_path(t.m->path.c_str(), &r.abs);
        if (converted)
            after_conversion(t);
    }
    report_entry(run, r);
}
