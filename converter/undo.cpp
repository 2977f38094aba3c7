#include "undo.h"

#include <cstring>
#include <map>

#include "header.h"
#include "yyjson.h"

#include "content.h"
#include "convert.h"
#include "logfile.h"
#include "runlog.h"

// ---- reading a log

static bool get_string(yyjson_val *o, const char *key, std::string *out)
{
    yyjson_val *v = yyjson_obj_get(o, key);
    if (!yyjson_is_str(v))
        return false;
    // Copied by length, so a zero byte inside the JSON string does not cut it short.
    out->assign(yyjson_get_str(v), yyjson_get_len(v));
    return true;
}

// A name as logged: its hexadecimal bytes where there are any, else as shown.
static bool get_name(yyjson_val *o, const char *key, const char *hex_key, std::string *out)
{
    std::string hex;
    // Once the hexadecimal key is present it decides alone: bad digits fail the line instead of
    // falling back to the shown name, which could be another file's.
    yyjson_val *h = yyjson_obj_get(o, hex_key);
    if (h)
        return get_string(o, hex_key, &hex) && from_hex(hex, out) && !out->empty();
    return get_string(o, key, out) && !out->empty();
}

static bool get_u64(yyjson_val *o, const char *key, std::uint64_t *out)
{
    yyjson_val *v = yyjson_obj_get(o, key);
    if (!yyjson_is_uint(v))
        return false;
    *out = yyjson_get_uint(v);
    return true;
}

// yyjson keeps a negative integer as signed and any other as unsigned: -5 takes the first branch,
// 5 the second, and a value above INT64_MAX is refused before the cast could change it.
static bool get_i64(yyjson_val *o, const char *key, std::int64_t *out)
{
    yyjson_val *v = yyjson_obj_get(o, key);
    if (yyjson_is_sint(v)) {
        *out = yyjson_get_sint(v);
        return true;
    }
    if (!yyjson_is_uint(v) || yyjson_get_uint(v) > std::uint64_t(INT64_MAX))
        return false;
    *out = std::int64_t(yyjson_get_uint(v));
    return true;
}

namespace {

// A run as its line gives it: its arguments (their bytes where the line
// gives them, else as shown), the working folder.
struct RunLine {
    std::string id, cwd;
    std::vector<std::string> args;
};

// A conversion of the run runs[run].
struct LoggedConversion {
    std::size_t run;
    LoggedFile file;
};

// Every run of a log in the order of their lines, and every conversion in
// the order of its line; runs of one log may be written at once.
struct LogContents {
    std::vector<RunLine> runs;
    std::map<std::string, std::size_t> by_id;
    std::vector<LoggedConversion> conversions;
};

} // namespace

static bool run_line(yyjson_val *o, RunLine *run)
{
    yyjson_val *args = yyjson_obj_get(o, "args");
    std::string version;
    if (!yyjson_is_arr(args) || !get_string(o, "version", &version))
        return false;
    std::size_t i, max;
    yyjson_val *a;
    yyjson_arr_foreach(args, i, max, a) {
        if (!yyjson_is_str(a))
            return false;
        run->args.emplace_back(yyjson_get_str(a), yyjson_get_len(a));
    }
    // args_hex, where showing changed an argument: one for each, its bytes
    // or null. A line without it (one of an older record) has them as shown.
    yyjson_val *hex = yyjson_obj_get(o, "args_hex");
    if (hex && (!yyjson_is_arr(hex) || yyjson_arr_size(hex) != run->args.size()))
        return false;
    yyjson_arr_foreach(hex, i, max, a) {
        if (yyjson_is_null(a))
            continue;
        if (!yyjson_is_str(a) || !from_hex(std::string(yyjson_get_str(a), yyjson_get_len(a)), &run->args[i]))
            return false;
    }
    if (yyjson_obj_get(o, "cwd") && !get_name(o, "cwd", "cwd_hex", &run->cwd))
        return false;
    return true;
}

static bool conversion(yyjson_val *o, LoggedFile *f)
{
    std::string header, raw, hash;
    if (!get_name(o, "path", "path_hex", &f->path) || !get_name(o, "abs", "abs_hex", &f->abs) ||
        !get_u64(o, "volume", &f->id.volume) || !get_u64(o, "index", &f->id.index) ||
        !get_i64(o, "size", &f->size) || f->size < 0 || !get_string(o, "header", &header) ||
        !from_hex(header, &raw) || raw.size() != adh_size || !get_i64(o, "mtime", &f->mtime))
        return false;
    std::memcpy(f->header, raw.data(), adh_size);
    // A line of an earlier build has neither: its file is judged by its time.
    f->before_known = yyjson_obj_get(o, "mtime_before") != nullptr;
    f->hashed = yyjson_obj_get(o, "hash") != nullptr;
    return (!f->before_known || get_i64(o, "mtime_before", &f->mtime_before)) &&
           (!f->hashed || (get_string(o, "hash", &hash) && hash_from_hex(hash, &f->hash)));
}

// An outcome outside kinds fails the line, and with it the whole log. Only a converted entry needs
// the identity, size, header and time.
static bool entry_line(yyjson_val *o, bool *converted, LoggedFile *f)
{
    // A constant table: the outcomes a line may give.
    static const char *const kinds[] = {"converted", "restored", "skipped", "declined", "refused", "listed"};
    std::string outcome, text, path;
    if (!get_string(o, "outcome", &outcome) || !get_string(o, "text", &text) ||
        !get_name(o, "path", "path_hex", &path))
        return false;
    bool known = false;
    for (const char *k : kinds)
        known = known || outcome == k;
    *converted = outcome == "converted";
    return known && (!*converted || conversion(o, f));
}

// One line into the log's contents; false if it is none of the log's lines.
static bool take_line(const char *p, std::size_t n, LogContents *log)
{
    yyjson_doc *doc = yyjson_read(p, n, 0);
    if (!doc)
        return false;
    yyjson_val *o = yyjson_doc_get_root(doc);
    std::string id;
    bool ok = yyjson_is_obj(o) && get_string(o, "run", &id) && !id.empty();
    auto run = ok ? log->by_id.find(id) : log->by_id.end();
    bool known = run != log->by_id.end();
    if (ok && yyjson_obj_get(o, "args")) {
        RunLine r;
        r.id = id;
        ok = run_line(o, &r) && !known;
        if (ok) {
            log->by_id[id] = log->runs.size();
            log->runs.push_back(r);
        }
    } else if (ok && yyjson_obj_get(o, "end")) {
        ok = known && yyjson_is_int(yyjson_obj_get(o, "end"));
    } else if (ok) {
        bool converted = false;
        LoggedConversion c;
        ok = known && entry_line(o, &converted, &c.file);
        if (ok && converted) {
            c.run = run->second;
            log->conversions.push_back(c);
        }
    }
    yyjson_doc_free(doc);
    return ok;
}

// The place of the --shard= switch among a run's arguments, or npos. The
// arguments go as on the command line: switches up to the first argument
// without a leading '-' or a "--", the last one a pattern whatever it is.
static std::size_t shard_switch(const std::vector<std::string> &args)
{
    for (std::size_t i = 0; i + 1 < args.size() && args[i][0] == '-' && args[i] != "--"; i++)
        if (args[i].compare(0, 8, "--shard=") == 0)
            return i;
    return std::string::npos;
}

// True if run b is a shard of the sharded command that run a is a shard
// of: the same working folder and arguments (byte for byte), but for
// --shard=.
static bool same_sharded_command(const RunLine &a, const RunLine &b)
{
    std::size_t sa = shard_switch(a.args), sb = shard_switch(b.args);
    if (sa == std::string::npos || sa != sb || a.cwd != b.cwd || a.args.size() != b.args.size())
        return false;
    for (std::size_t i = 0; i < a.args.size(); i++)
        if (i != sa && a.args[i] != b.args[i])
            return false;
    return true;
}

bool parse_log(const char *data, std::size_t n, LoggedRun *last)
{
    LogContents log;
    for (std::size_t at = 0; at < n;) {
        const char *end = static_cast<const char *>(std::memchr(data + at, '\n', n - at));
        if (!end)
            break; // cut off while written
        std::size_t len = std::size_t(end - (data + at));
        if (!take_line(data + at, len, &log))
            return false;
        at += len + 1;
    }
    if (log.runs.empty())
        return false;
    // The last run, and with it, if it was one shard of a sharded command,
    // every run of that command back to the latest other run: the shards
    // written into one log, a shard retried among them.
    std::size_t from = log.runs.size() - 1;
    while (from > 0 && same_sharded_command(log.runs.back(), log.runs[from - 1]))
        from--;
    last->id = log.runs.back().id;
    last->cwd = log.runs.back().cwd;
    last->args = log.runs.back().args;
    last->converted.clear();
    for (const LoggedConversion &c : log.conversions)
        if (c.run >= from)
            last->converted.push_back(c.file);
    return true;
}

// ---- the undo

void undo_take(Undo &undo, const LoggedRun &run, bool same_folder, std::vector<Match> *ms,
               std::vector<Match> (*find)(const std::string &path))
{
    std::vector<std::string> paths;
    std::map<std::string, std::size_t> latest; // a path's last conversion
    for (const LoggedFile &f : run.converted) {
        paths.push_back(same_folder ? f.path : f.abs);
        latest[paths.back()] = paths.size() - 1;
    }
    undo.active = true;
    for (std::size_t i = 0; i < paths.size(); i++) {
        const std::string &path = paths[i];
        if (latest[path] != i)
            continue; // converted again later (shards): undone once, as last left
        undo.expected[path] = run.converted[i];
        std::vector<Match> found = find(path);
        if (found.size() == 1 && found[0].path == path && found[0].kind == MatchKind::file)
            ms->push_back(found[0]);
        else
            ms->push_back(Match{path, MatchKind::not_regular, FileId{}, false, path});
    }
}

UndoStart undo_begin(Undo &undo, const char *name, std::vector<Match> *ms)
{
    loghandle h;
    std::string bytes;
    LogOpen opened = log_open_read(name, &h);
    if (opened == LogOpen::cannot_open)
        return UndoStart::cannot_open;
    if (opened == LogOpen::others)
        return UndoStart::others;
    if (opened != LogOpen::ok)
        return UndoStart::not_a_log;
    bool read = log_read_all(h, &bytes);
    log_close(h);
    LoggedRun run;
    if (!read || !parse_log(bytes.data(), bytes.size(), &run))
        return UndoStart::not_a_log;
    std::string here;
    undo_take(undo, run, current_folder(&here) && here == run.cwd, ms, find_matches);
    return UndoStart::ready;
}

// The header a conversion began from: the one it left with its coding
// field the other way.
static bool header_before(const unsigned char *after, unsigned char *before)
{
    ADH adh;
    adh_decode(after, &adh);
    if (adh.ictln != coding_2s && adh.ictln != coding_offset)
        return false;
    adh.ictln = other_coding(adh.ictln);
    adh_encode(&adh, before);
    return true;
}

// The content of file h as the logged run left it, by its hash.
static bool same_content(const LoggedFile &f, filehandle h)
{
    ADH adh;
    std::uint64_t now;
    adh_decode(f.header, &adh);
    return content_hash_read(h, f.size, adh.lenpnt, &now) && now == f.hash;
}

UndoCheck undo_judge(const Undo &undo, const Match &m, filehandle h, const FileId &id, std::int64_t size,
                     const unsigned char *raw, bool restored_by_undo, bool read_now)
{
    auto e = undo.expected.find(m.path);
    if (e == undo.expected.end() || !(id == e->second.id) || size != e->second.size)
        return UndoCheck::changed;
    const LoggedFile &f = e->second;
    std::int64_t mtime;
    if (std::memcmp(raw, f.header, adh_size) == 0 && f.hashed) // its content decides, whatever its time
        return !read_now || same_content(f, h) ? UndoCheck::unchanged : UndoCheck::changed;
    if (std::memcmp(raw, f.header, adh_size) == 0 &&
        (restored_by_undo || (fileops->mtime(h, &mtime) && mtime == f.mtime)))
        return UndoCheck::unchanged;
    unsigned char before[adh_size];
    return header_before(f.header, before) && std::memcmp(raw, before, adh_size) == 0 ? UndoCheck::already
                                                                                        : UndoCheck::changed;
}

bool undo_hash(const Undo &undo, const Match &m, std::uint64_t *hash)
{
    auto e = undo.expected.find(m.path);
    if (e == undo.expected.end() || !e->second.hashed)
        return false;
    *hash = e->second.hash;
    return true;
}

bool undo_time(const Undo &undo, const Match &m, std::int64_t *t)
{
    auto e = undo.expected.find(m.path);
    if (e == undo.expected.end() || !e->second.before_known)
        return false;
    *t = e->second.mtime_before;
    return true;
}
