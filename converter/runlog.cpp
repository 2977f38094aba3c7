/*
 * Builds each log line as a yyjson document in memory and appends it to the log as text.
 * runlog_open has to come first: it takes the handle, prepares the head of the end line and
 * registers the signal handler, and runlog_entry and runlog_flush do nothing until it has
 * succeeded. Lines go out through write_line, which counts their bytes and stops writing after the
 * first failure. The end line is written either by runlog_end or by runlog_on_signal, with
 * Record::end_written keeping the two apart. The hexadecimal helpers carry the bytes and hashes
 * that plain JSON text could not hold exactly.
 */
#include "runlog.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstring>

#include "yyjson.h"

#include "console.h"
#include "filename.h"
#include "logfile.h"
#include "messages.h"
#include "output.h"

// An atomic built on a lock could hang the handler if the signal interrupted the code holding that
// lock.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "read in a signal handler");

// The record of the run under way, for its end line at a signal's way out:
// a handler has no other way to reach it. Null outside runlog_open and
// runlog_end.
static Record *volatile signal_record;

bool runlog_name_allowed(const std::string &name)
{
    if (is_journal_name(name))
        return false;
    // A shorter name cannot end in ".adf", and size() - 4 would wrap below zero, making substr
    // throw.
    if (name.size() < 4)
        return true;
    std::string ext = name.substr(name.size() - 4);
    // Lowers ASCII letters by hand, so the locale plays no part: "X.ADF" gives ".adf" and is
    // refused.
    for (char &c : ext)
        c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext != ".adf";
}

std::string to_hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Taken as unsigned char so that a byte from 80 up gives a valid index: E9 gives 14 and 9,
    // hence "e9".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string hash_hex(std::uint64_t hash)
{
    static const char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    // Fills from the last digit back, lowest four bits first; leading zeros stay, so 0x1a becomes
    // fourteen zeros and "1a".
    for (int i = 15; i >= 0; i--, hash >>= 4)
        out[std::size_t(i)] = digits[hash & 15];
    return out;
}

bool hash_from_hex(const std::string &hex, std::uint64_t *hash)
{
    std::string bytes;
    // from_hex takes any even length, so the 16 digits are checked here; on failure *hash is left
    // as it was.
    if (hex.size() != 16 || !from_hex(hex, &bytes))
        return false;
    *hash = 0;
    for (unsigned char c : bytes)
        *hash = *hash << 8 | c;
    return true;
}

// The digit's value, or -1; upper-case letters are refused too, as to_hex writes lower case.
static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Decodes two digits at a time, so an empty string gives no bytes and true. After a bad digit
// *bytes keeps what was decoded before it; callers must not use it when the result is false.
bool from_hex(const std::string &hex, std::string *bytes)
{
    if (hex.size() % 2)
        return false;
    bytes->clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes->push_back(char(hi << 4 | lo));
    }
    return true;
}

// The start time in ISO 8601 UTC with nanoseconds, and the process id.
static std::string make_run_id()
{
    auto now = std::chrono::system_clock::now().time_since_epoch();
    long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // 1500000000 ns splits into second 1 and, below, the remainder 500000000, padded to nine
    // digits.
    std::time_t secs = std::time_t(ns / 1000000000);
    std::tm utc = *std::gmtime(&secs);
    char buf[80];
    // The id consists of digits and plain punctuation that JSON need not escape, which lets
    // runlog_open paste it into end_head unescaped.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ/%ld", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ns % 1000000000, process_id());
    return buf;
}

// A name as shown, and its bytes in hexadecimal where showing changed it.
static void add_name(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, const char *hex_key,
                     const std::string &raw)
{
    // The strncpy calls copy the text into the document, as these strings end with this function.
    // The keys are not copied and must outlive the document; callers pass literals.
    std::string shown = printable(raw);
    yyjson_mut_obj_add_strncpy(doc, obj, key, shown.data(), shown.size());
    if (shown != raw) {
        std::string hex = to_hex(raw);
        yyjson_mut_obj_add_strncpy(doc, obj, hex_key, hex.data(), hex.size());
    }
}

// The document as one line; "" if yyjson cannot write it.
static std::string line_of(yyjson_mut_doc *doc)
{
    // Takes over the document and frees it, so a caller must not touch doc afterwards.
    std::size_t len = 0;
    char *text = yyjson_mut_write(doc, 0, &len);
    std::string line = text ? std::string(text, len) : std::string();
    std::free(text);
    yyjson_mut_doc_free(doc);
    return line;
}

static const char *kind_name(EntryKind k)
{
    switch (k) {
    case EntryKind::converted:
        return "converted";
    case EntryKind::restored:
        return "restored";
    case EntryKind::skipped:
        return "skipped";
    case EntryKind::declined:
        return "declined";
    case EntryKind::refused:
        return "refused";
    case EntryKind::listed:
        return "listed";
    }
    return "skipped";
}

// For any other value in r.from or r.to, the entry's line leaves that key out.
static bool known_coding(std::int16_t c) { return c == coding_2s || c == coding_offset; }

// --check: what the samples said, in the header's coding: their range
// (null for a file of no words), the codings whose 12 bits they fit, the
// 32 cells of the histogram, and the words below and above its range.
static void add_samples(yyjson_mut_doc *doc, yyjson_mut_val *o, const EntryReport &r)
{
    const SampleTally &t = r.samples;
    yyjson_mut_val *s = yyjson_mut_obj(doc);
    if (t.words > 0) {
        yyjson_mut_obj_add_sint(doc, s, "min", t.min);
        yyjson_mut_obj_add_sint(doc, s, "max", t.max);
    } else {
        yyjson_mut_obj_add_null(doc, s, "min");
        yyjson_mut_obj_add_null(doc, s, "max");
    }
    // May end up empty, or with one name or both.
    yyjson_mut_val *fits = yyjson_mut_arr(doc);
    for (std::int16_t c : {coding_2s, coding_offset})
        if (tally_fits(t, r.from, c))
            yyjson_mut_arr_add_str(doc, fits, coding_name(c));
    yyjson_mut_obj_add_val(doc, s, "fits", fits);
    const SampleCounts &n = tally_counts(t);
    yyjson_mut_val *cells = yyjson_mut_arr(doc);
    for (std::uint64_t c : n.cells)
        yyjson_mut_arr_add_uint(doc, cells, c);
    yyjson_mut_obj_add_val(doc, s, "histogram", cells);
    yyjson_mut_obj_add_uint(doc, s, "below", n.below);
    yyjson_mut_obj_add_uint(doc, s, "above", n.above);
    yyjson_mut_obj_add_val(doc, o, "samples", s);
}

std::string runlog_entry_line(const std::string &run, const EntryReport &r)
{
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc)
        return "";
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, o);
    yyjson_mut_obj_add_strncpy(doc, o, "run", run.data(), run.size());
    add_name(doc, o, "path", "path_hex", r.path);
    if (!r.abs.empty())
        add_name(doc, o, "abs", "abs_hex", r.abs);
    yyjson_mut_obj_add_str(doc, o, "outcome", kind_name(r.kind));
    if (known_coding(r.from))
        yyjson_mut_obj_add_str(doc, o, "from", coding_name(r.from));
    if (known_coding(r.to))
        yyjson_mut_obj_add_str(doc, o, "to", coding_name(r.to));
    // Without a header read there is no length to record, so the key is absent rather than -1.
    if (r.header_read)
        yyjson_mut_obj_add_sint(doc, o, "words", r.words);
    yyjson_mut_obj_add_strncpy(doc, o, "text", r.text.data(), r.text.size());
    if (r.checked)
        add_samples(doc, o, r);
    if (r.after) {
        std::string header = to_hex(std::string(reinterpret_cast<const char *>(r.header), adh_size));
        yyjson_mut_obj_add_uint(doc, o, "volume", r.id.volume);
        yyjson_mut_obj_add_uint(doc, o, "index", r.id.index);
        yyjson_mut_obj_add_sint(doc, o, "size", r.size);
        yyjson_mut_obj_add_strncpy(doc, o, "header", header.data(), header.size());
        yyjson_mut_obj_add_sint(doc, o, "mtime", r.mtime);
        if (r.before_known)
            yyjson_mut_obj_add_sint(doc, o, "mtime_before", r.mtime_before);
        // Written as a string because a JSON reader that keeps numbers as doubles would lose
        // digits above 2^53.
        if (r.hashed) {
            std::string hash = hash_hex(r.hash);
            yyjson_mut_obj_add_strncpy(doc, o, "hash", hash.data(), hash.size());
        }
    }
    return line_of(doc);
}

// A line and its line feed in one write; a failure is said once.
static void write_line(Record &rec, std::string line)
{
    if (!rec.active || rec.failed)
        return;
    line += '\n';
    // A size of 1 is the line feed alone: the line could not be formatted, and that counts as a
    // failed write.
    if (line.size() > 1 && log_write(rec.h, line.data(), line.size())) {
        rec.written += std::int64_t(line.size());
        return;
    }
    rec.failed = true;
    say(MSG_LOG_WRITE, rec.name.c_str());
}

// The log's mode once its last line is written (see created). Safe in a
// signal handler. Another run that appended meanwhile leaves it as it is:
// its recordings are not known here.
static void share_log(Record &rec)
{
    // If this run wrote 900 bytes and the log holds 1000, someone else appended and the mode
    // stays. A signal landing between a write and its count has the same effect. When no recording
    // was named, readers still has its starting 0044, which must not be applied.
    std::int64_t size;
    if (rec.created && rec.named && log_size(rec.h, &size) && size == rec.written)
        log_set_readers(rec.h, rec.readers);
}

// At a signal's way out: the end line with the signal, by hand.
static void runlog_on_signal()
{
    Record *rec = signal_record;
    if (!rec || !rec->active || rec->end_written)
        return;
    // Set before the write, so a second call finds it and returns. Everything here works on the
    // stack buffer and the prepared head, since a handler may not allocate.
    rec->end_written = true;
    char buf[256];
    std::size_t n = 0;
    for (std::size_t i = 0; i < rec->end_head_n; i++)
        buf[n++] = rec->end_head[i];
    put_number(buf, sizeof buf, &n, fatal_signal_status());
    put_text(buf, sizeof buf, &n, ",\"signal\":\"");
    put_text(buf, sizeof buf, &n, fatal_signal_name());
    put_text(buf, sizeof buf, &n, "\"}\n");
    // Counted so that share_log's comparison with the log's size still holds.
    if (log_write(rec->h, buf, n))
        rec->written += std::int64_t(n);
    share_log(*rec);
}

bool runlog_open(Record &rec, const char *name, int argc, char **argv)
{
    // The name is checked first, so a refused one is neither opened nor created.
    if (!runlog_name_allowed(name) || !log_open_append(name, &rec.h, &rec.created))
        return false;
    if (rec.created)
        log_set_readers(rec.h, 0); // 0600 whatever the umask took from it
    rec.active = true;
    rec.name = printable(name);
    rec.run_id = make_run_id();
    std::snprintf(rec.end_head, sizeof rec.end_head, "{\"run\":\"%s\",\"end\":", rec.run_id.c_str());
    rec.end_head_n = std::strlen(rec.end_head);
    // Published only once the handle and the end line's head are complete, as a signal may use
    // them from here on.
    signal_record = &rec;
    at_fatal_signal(runlog_on_signal);
    // Leaves out the program's own name; argc must be at least 1.
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string cwd;
    if (!current_folder(&cwd))
        cwd.clear();
    // A failure here still returns true; it comes out as false from runlog_end, which run_command
    // turns into status 2.
    write_line(rec, runlog_run_line(rec.run_id, args, cwd));
    return true;
}

std::string runlog_run_line(const std::string &run, const std::vector<std::string> &args, const std::string &cwd)
{
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc)
        return "";
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, o);
    yyjson_mut_obj_add_strncpy(doc, o, "run", run.data(), run.size());
    // The arguments as shown; where showing changed one, args_hex too: for
    // each argument its bytes in hexadecimal, or null where shown as it is.
    yyjson_mut_val *list = yyjson_mut_arr(doc), *hex = yyjson_mut_arr(doc);
    bool any_hex = false;
    for (const std::string &a : args) {
        std::string shown = printable(a);
        yyjson_mut_arr_add_strncpy(doc, list, shown.data(), shown.size());
        if (shown == a) {
            // The null keeps positions aligned: if showing changed only the second of two
            // arguments, bytes 61 FF, args_hex is null, "61ff".
            yyjson_mut_arr_add_null(doc, hex);
            continue;
        }
        std::string h = to_hex(a);
        yyjson_mut_arr_add_strncpy(doc, hex, h.data(), h.size());
        any_hex = true;
    }
    yyjson_mut_obj_add_val(doc, o, "args", list);
    // When not added, the array is still released with the document that owns it.
    if (any_hex)
        yyjson_mut_obj_add_val(doc, o, "args_hex", hex);
    yyjson_mut_obj_add_str(doc, o, "version", SIGNFLIP_VERSION);
    if (!cwd.empty())
        add_name(doc, o, "cwd", "cwd_hex", cwd);
    return line_of(doc);
}

void runlog_entry(Record &rec, const EntryReport &r)
{
    if (!rec.active)
        return;
    // Starting from 0044, modes 0644 and then 0640 leave 0040: readable by the group, not by
    // others. The mask is narrowed before named is set and before the line goes out, so a signal
    // in between cannot share the log too widely.
    if (!r.abs.empty()) { // a recording reached: its mode, 0 if it was not opened
        rec.readers &= r.mode;
        rec.named = true;
    }
    write_line(rec, runlog_entry_line(rec.run_id, r));
}

void runlog_flush(Record &rec)
{
    // Marking the failure also stops later lines, through write_line.
    if (rec.active && !rec.failed && !log_flush(rec.h)) {
        rec.failed = true;
        say(MSG_LOG_WRITE, rec.name.c_str());
    }
}

bool runlog_end(Record &rec, int status)
{
    // Without a record nothing can have failed, so run_command keeps its status.
    if (!rec.active)
        return true;
    char buf[256];
    std::size_t n = 0;
    for (std::size_t i = 0; i < rec.end_head_n; i++)
        buf[n++] = rec.end_head[i];
    put_number(buf, sizeof buf, &n, status);
    put_text(buf, sizeof buf, &n, "}");
    // From here a signal adds no second end line.
    rec.end_written = true;
    write_line(rec, std::string(buf, n));
    runlog_flush(rec);
    // Needs the end line written, for the final size, and the handle still open.
    share_log(rec);
    // A failed close counts as a failed write, but is said only if no failure was said before.
    if (!log_close(rec.h) && !rec.failed) {
        rec.failed = true;
        say(MSG_LOG_WRITE, rec.name.c_str());
    }
    rec.active = false;
    signal_record = nullptr;
    return !rec.failed;
}
