/*
 * Turns a log of one JSON object per line back into work for the file loop. parse_log hands each
 * complete line to take_line, which gathers the runs by id, and the run begun last is the one
 * kept. undo_begin makes a Match for each path that run converted and remembers the logged facts
 * in expected. undo_unchanged finds them again by the path of the Match, so undo_begin has to come
 * first and that path must not be altered in between.
 */
#include "undo.h"

#include <cstring>
#include <map>
#include <set>

#include "yyjson.h"

#include "logfile.h"
#include "runlog.h"

static bool active;
static std::map<std::string, LoggedFile> expected; // by the path of its Match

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

// The arguments and the version are only checked, not kept. Without a "cwd" the run's folder stays
// empty.
static bool run_line(yyjson_val *o, LoggedRun *run)
{
    yyjson_val *args = yyjson_obj_get(o, "args");
    std::string version;
    if (!yyjson_is_arr(args) || !get_string(o, "version", &version))
        return false;
    std::size_t i, max;
    yyjson_val *a;
    yyjson_arr_foreach(args, i, max, a) if (!yyjson_is_str(a)) return false;
    if (yyjson_obj_get(o, "cwd") && !get_name(o, "cwd", "cwd_hex", &run->cwd))
        return false;
    return true;
}

// May leave f half filled when it fails; take_line then drops it. The size test on raw must pass
// before the memcpy, which reads adh_size bytes.
static bool conversion(yyjson_val *o, LoggedFile *f)
{
    std::string header, raw;
    if (!get_name(o, "path", "path_hex", &f->path) || !get_name(o, "abs", "abs_hex", &f->abs) ||
        !get_u64(o, "volume", &f->id.volume) || !get_u64(o, "index", &f->id.index) ||
        !get_i64(o, "size", &f->size) || f->size < 0 || !get_string(o, "header", &header) ||
        !from_hex(header, &raw) || raw.size() != adh_size || !get_i64(o, "mtime", &f->mtime))
        return false;
    std::memcpy(f->header, raw.data(), adh_size);
    return true;
}

// An outcome outside kinds fails the line, and with it the whole log. Only a converted entry needs
// the identity, size, header and time.
static bool entry_line(yyjson_val *o, bool *converted, LoggedFile *f)
{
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

// One line into runs (by id); false if it is none of the log's lines.
static bool take_line(const char *p, std::size_t n, std::map<std::string, LoggedRun> &runs, std::string *last)
{
    yyjson_doc *doc = yyjson_read(p, n, 0);
    if (!doc)
        return false;
    yyjson_val *o = yyjson_doc_get_root(doc);
    std::string id;
    bool ok = yyjson_is_obj(o) && get_string(o, "run", &id) && !id.empty();
    // The keys tell the kind of line: "args" begins a run, "end" closes one, anything else is an
    // entry. An id may begin only once, so a second run cannot take over the conversions of the
    // first.
    if (ok && yyjson_obj_get(o, "args")) {
        LoggedRun run;
        run.id = id;
        ok = run_line(o, &run) && !runs.count(id);
        if (ok) {
            runs[id] = run;
            *last = id;
        }
    } else if (ok && yyjson_obj_get(o, "end")) {
        ok = runs.count(id) && yyjson_is_int(yyjson_obj_get(o, "end"));
    } else if (ok) {
        bool converted = false;
        LoggedFile f;
        ok = runs.count(id) && entry_line(o, &converted, &f);
        if (ok && converted)
            runs[id].converted.push_back(f);
    }
    // Values point into the document, so it is freed only now that the strings are copied.
    yyjson_doc_free(doc);
    return ok;
}

bool parse_log(const char *data, std::size_t n, LoggedRun *last)
{
    std::map<std::string, LoggedRun> runs;
    std::string last_id;
    // With "x\ny" the first line has length 1 and at moves to 2; no line feed follows, so "y" is
    // left out. An empty line is no JSON and fails the log.
    for (std::size_t at = 0; at < n;) {
        const char *end = static_cast<const char *>(std::memchr(data + at, '\n', n - at));
        if (!end)
            break; // cut off while written
        std::size_t len = std::size_t(end - (data + at));
        if (!take_line(data + at, len, runs, &last_id))
            return false;
        at += len + 1;
    }
    if (last_id.empty())
        return false;
    *last = runs[last_id];
    return true;
}

// ---- the undo

bool undo_begin(const char *name, std::vector<Match> *ms)
{
    loghandle h;
    std::string bytes;
    if (!log_open_read(name, &h))
        return false;
    bool read = log_read_all(h, &bytes);
    log_close(h);
    LoggedRun run;
    if (!read || !parse_log(bytes.data(), bytes.size(), &run))
        return false;
    std::string here;
    // A relative path means the same file only from the folder the run worked in; from elsewhere,
    // or if the current folder cannot be told, the absolute path is used.
    bool same_folder = current_folder(&here) && here == run.cwd;
    active = true;
    for (const LoggedFile &f : run.converted) {
        std::string path = same_folder ? f.path : f.abs;
        if (expected.count(path))
            continue; // one file, converted once
        expected[path] = f;
        std::vector<Match> found = find_matches(path);
        // find_matches reads the path as a pattern if no entry has exactly that name: with
        // "Run.adf" gone it may return "run.adf". The path comparison keeps such a neighbour out,
        // and the logged path then gets a not_regular entry instead.
        if (found.size() == 1 && found[0].path == path && found[0].kind == MatchKind::file)
            ms->push_back(found[0]);
        else
            ms->push_back(Match{path, MatchKind::not_regular, FileId{}, false, path});
    }
    return true;
}

bool undo_active() { return active; }

// The path must be one undo_begin stored, and raw must hold adh_size bytes. The modification time
// is asked for last, once all else agrees, and failing to read it counts as changed.
bool undo_unchanged(const Match &m, filehandle h, const FileId &id, std::int64_t size, const unsigned char *raw)
{
    auto e = expected.find(m.path);
    std::int64_t mtime;
    return e != expected.end() && id == e->second.id && size == e->second.size &&
           std::memcmp(raw, e->second.header, adh_size) == 0 && file_mtime(h, &mtime) && mtime == e->second.mtime;
}
