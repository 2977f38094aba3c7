#include "journal.h"

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "console.h"
#include "convert.h"
#include "filename.h"
#include "samples.h"

// ---- the format (all numbers little-endian)
//
// head, 64 bytes: magic (its second byte is not 'N', so no reader takes it
//   for a recording), version, head size, tag, creation time in ns, zeros,
//   and at 56 the fingerprint of bytes 0-55;
// then records: type, payload length (4 bytes each), the tag (8), the
//   payload, and the fingerprint of all before it in the record (8).
//   file:   number, unit size, volume, index, size, lenpnt, delta, name
//           length, the original 98 header bytes, 6 zeros, the name;
//   prints: file number, count, first unit, then count fingerprints;
//   end:    number of files;
//   cancel: a file number whose records are void (its samples could not be read).

static const unsigned char magic[8] = {0x89, 'S', 'F', 'J', 'R', 'N', 'L', '\n'};
constexpr std::uint32_t version = 1;
constexpr std::size_t head_bytes = 64;
constexpr std::size_t record_head = 16;
constexpr std::uint32_t rec_file = 1, rec_prints = 2, rec_end = 3, rec_cancel = 4;
constexpr std::size_t file_fixed = 144;
constexpr std::size_t max_name = 96; // a longer name is not kept: a journal stays at most 2% + 4 KiB

static void put16(unsigned char *p, std::uint16_t v) { p[0] = v & 0xFF, p[1] = v >> 8; }
static void put32(unsigned char *p, std::uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
static void put64(unsigned char *p, std::uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
static std::uint16_t get16(const unsigned char *p) { return std::uint16_t(p[0] | p[1] << 8); }
static std::uint32_t get32(const unsigned char *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
static std::uint64_t get64(const unsigned char *p) { return get32(p) | std::uint64_t(get32(p + 4)) << 32; }

// ---- the fingerprint: four multiply-xorshift lanes, then a final mix

static std::uint64_t mix(std::uint64_t h)
{
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

static std::uint64_t load64(const unsigned char *p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return host_is_little_endian() ? v : get64(p);
}

std::uint64_t fingerprint(const unsigned char *p, std::size_t n)
{
    const std::uint64_t m = 0x9E3779B97F4A7C15ull;
    std::uint64_t h[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
                          0x082EFA98EC4E6C89ull};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (int l = 0; l < 4; l++) {
            h[l] = (h[l] ^ load64(p + i + 8 * l)) * m;
            h[l] ^= h[l] >> 29;
        }
    unsigned char tail[32] = {};
    std::memcpy(tail, p + i, n - i);
    for (int l = 0; l < 4; l++)
        h[l] = ((h[l] ^ load64(tail + 8 * l)) * m) ^ (h[l] >> 31);
    return mix(h[0] ^ mix(h[1] ^ mix(h[2] ^ mix(h[3] ^ n))));
}

// ---- names and tags

static bool parse_tag(const std::string &name, std::uint64_t *tag)
{
    std::size_t plen = std::strlen(journal_prefix);
    if (name.size() != plen + 16 || name.compare(0, plen, journal_prefix) != 0)
        return false;
    std::uint64_t t = 0;
    for (std::size_t i = plen; i < name.size(); i++) {
        char c = name[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0)
            return false;
        t = t << 4 | std::uint64_t(d);
    }
    *tag = t;
    return true;
}

static std::string tag_name(std::uint64_t tag)
{
    static const char hex[] = "0123456789abcdef";
    std::string s = journal_prefix;
    for (int i = 15; i >= 0; i--)
        s += hex[(tag >> (4 * i)) & 15];
    return s;
}

// Random per run, then counted: two journals of a run never share a name.
static std::uint64_t next_tag()
{
    static std::uint64_t tag;
    static bool seeded;
    if (!seeded) {
        std::random_device rd;
        std::uint64_t now = std::uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
        tag = mix((std::uint64_t(rd()) << 32 | rd()) ^ now);
        seeded = true;
    }
    return tag++;
}

static std::uint64_t now_ns()
{
    return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
}

static std::string join(const std::string &folder, const std::string &name)
{
    return folder.empty() || folder.back() == '/' || folder.back() == '\\' ? folder + name
                                                                            : folder + "/" + name;
}

static std::uint16_t delta_to(std::int16_t target)
{
    return target == coding_offset ? 2048 : std::uint16_t(-2048);
}

// ---- buffered writing of a journal

static unsigned char sample_buf[chunk_bytes]; // the recording's samples, a chunk at a time

static void drain(Journal &w)
{
    if (w.ok && !w.buf.empty())
        w.ok = fileops->write(w.h, w.buf.data(), w.buf.size()) == w.buf.size();
    w.buf.clear();
}

static void add_record(Journal &w, std::uint32_t type, const unsigned char *payload, std::size_t len)
{
    if (w.buf.size() + record_head + len + 8 > (64u << 10))
        drain(w);
    std::size_t at = w.buf.size();
    w.buf.resize(at + record_head + len + 8);
    unsigned char *r = w.buf.data() + at;
    put32(r, type);
    put32(r + 4, std::uint32_t(len));
    put64(r + 8, w.tag);
    std::memcpy(r + record_head, payload, len);
    put64(r + record_head + len, fingerprint(r, record_head + len));
}

static void add_head(Journal &w, std::uint64_t created)
{
    unsigned char head[head_bytes] = {};
    std::memcpy(head, magic, 8);
    put32(head + 8, version);
    put32(head + 12, std::uint32_t(head_bytes));
    put64(head + 16, w.tag);
    put64(head + 24, created);
    put64(head + 56, fingerprint(head, 56));
    w.buf.insert(w.buf.end(), head, head + head_bytes);
}

static void add_file(Journal &w, std::uint32_t number, const JournalFile &f, const char *name)
{
    std::size_t nlen = std::strlen(name);
    if (nlen > max_name)
        nlen = 0;
    std::vector<unsigned char> p(file_fixed + nlen);
    put32(&p[0], number);
    put32(&p[4], std::uint32_t(unit_bytes));
    put64(&p[8], f.id.volume);
    put64(&p[16], f.id.index);
    put64(&p[24], std::uint64_t(f.size));
    put32(&p[32], std::uint32_t(f.lenpnt));
    put16(&p[36], f.delta);
    put16(&p[38], std::uint16_t(nlen));
    std::memcpy(&p[40], f.raw, adh_size);
    std::memcpy(&p[file_fixed], name, nlen);
    add_record(w, rec_file, p.data(), p.size());
}

static std::int64_t area_bytes(std::int32_t lenpnt) { return lenpnt > 0 ? 2 * std::int64_t(lenpnt) : 0; }

// Reads the sample area chunk by chunk and records a fingerprint per unit.
static JournalWrite add_prints(Journal &w, std::uint32_t number, filehandle h, std::int64_t area)
{
    std::vector<unsigned char> p(16 + 8 * (chunk_bytes / unit_bytes));
    std::uint64_t unit = 0;
    for (std::int64_t done = 0; done < area;) {
        if (stop_requested())
            return JournalWrite::stopped;
        std::size_t n = std::size_t(area - done < std::int64_t(chunk_bytes) ? area - done : chunk_bytes);
        if (!fileops->seek(h, sample_offset + done) || fileops->read(h, sample_buf, n) != n)
            return JournalWrite::unread;
        std::uint32_t count = 0;
        for (std::size_t at = 0; at < n; at += unit_bytes, count++) {
            std::size_t len = n - at < unit_bytes ? n - at : unit_bytes;
            put64(&p[16 + 8 * count], fingerprint(sample_buf + at, len));
        }
        put32(&p[0], number);
        put32(&p[4], count);
        put64(&p[8], unit);
        add_record(w, rec_prints, p.data(), 16 + 8 * std::size_t(count));
        unit += count;
        done += std::int64_t(n);
    }
    return JournalWrite::ok;
}

JournalWrite journal_begin(Journal *j, const std::string &folder)
{
    j->folder = folder;
    j->tag = next_tag();
    j->path = join(folder, tag_name(j->tag));
    j->tmp = j->path + ".tmp";
    j->live = false;
    j->ok = true;
    j->buf.clear();
    j->files.clear();
    bool denied = false;
    if (!fileops->create(j->tmp.c_str(), &j->h, &denied))
        return denied ? JournalWrite::denied : JournalWrite::failed;
    j->open = true;
    fileops->lock(j->h); // where locks exist: not a leftover while it is written
    add_head(*j, now_ns());
    return JournalWrite::ok;
}

JournalWrite journal_add(Journal *j, filehandle h, const FileId &id, const char *name,
                         const unsigned char *raw, std::int64_t size)
{
    ADH adh;
    adh_decode(raw, &adh);
    JournalFile f;
    f.id = id;
    f.size = size;
    f.lenpnt = adh.lenpnt;
    f.delta = delta_to(adh.ictln == coding_2s ? coding_offset : coding_2s);
    std::memcpy(f.raw, raw, adh_size);
    std::uint32_t number = std::uint32_t(j->files.size());
    add_file(*j, number, f, name);
    JournalWrite r = add_prints(*j, number, h, area_bytes(f.lenpnt));
    if (r != JournalWrite::ok) { // its records so far are void
        unsigned char cancel[4];
        put32(cancel, number);
        add_record(*j, rec_cancel, cancel, sizeof cancel);
        f.id = FileId{0, 0};
    }
    j->files.push_back(f);
    return r;
}

void journal_abandon(Journal *j)
{
    if (!j->open)
        return;
    fileops->remove(j->tmp.c_str());
    fileops->close(j->h);
    j->open = false;
}

// Flushed under the temporary name, then renamed, then the folder flushed:
// under its final name a journal is always whole. It stays open (and so
// locked) until then, so that no other run takes it for a leftover.
JournalWrite journal_commit(Journal *j)
{
    unsigned char end[4];
    put32(end, std::uint32_t(j->files.size()));
    add_record(*j, rec_end, end, sizeof end);
    drain(*j);
    if (!j->ok || !fileops->flush(j->h) || !fileops->rename(j->tmp.c_str(), j->path.c_str())) {
        journal_abandon(j);
        return JournalWrite::failed;
    }
    bool flushed = fileops->flush_folder(j->folder.c_str());
    if (!flushed)
        fileops->remove(j->path.c_str());
    j->open = false;
    if (!fileops->close(j->h) || !flushed)
        return JournalWrite::failed;
    j->live = true;
    return JournalWrite::ok;
}

JournalWrite journal_write(Journal *j, const std::string &folder, filehandle h, const FileId &id,
                           const char *name, const unsigned char *raw, std::int64_t size)
{
    JournalWrite r = journal_begin(j, folder);
    if (r == JournalWrite::ok)
        r = journal_add(j, h, id, name, raw, size);
    if (r == JournalWrite::ok)
        return journal_commit(j);
    journal_abandon(j);
    return r;
}

bool journal_remove(Journal *j)
{
    if (!j->live)
        return true;
    j->live = false;
    return fileops->remove(j->path.c_str());
}

// ---- reading journals back

// One file's entry in a journal on disk.
struct Entry {
    std::string path;
    std::uint64_t tag = 0, created = 0;
    FileId id = {};
    std::int64_t size = 0;
    std::int32_t lenpnt = 0;
    std::uint16_t delta = 0;
    unsigned char raw[adh_size] = {};
    std::uint32_t number = 0;
    std::int64_t prints_at = 0; // the record after its file record
    std::string name;           // as the run that wrote it was given it
};

static bool read_at(filehandle h, std::int64_t at, void *buf, std::size_t n)
{
    return fileops->seek(h, at) && fileops->read(h, buf, n) == n;
}

// The record at `at`, whole and with a good fingerprint, into rec.
static bool read_record(filehandle h, std::int64_t at, std::uint64_t tag, std::uint32_t *type,
                        std::vector<unsigned char> &rec)
{
    unsigned char head[record_head];
    if (!read_at(h, at, head, record_head) || get64(head + 8) != tag)
        return false;
    std::uint32_t len = get32(head + 4);
    if (len > file_fixed + max_name + (1u << 20))
        return false;
    rec.resize(record_head + len + 8);
    std::memcpy(rec.data(), head, record_head);
    if (!read_at(h, at + std::int64_t(record_head), rec.data() + record_head, len + 8))
        return false;
    *type = get32(head);
    return get64(rec.data() + record_head + len) == fingerprint(rec.data(), record_head + len);
}

static bool read_head(filehandle h, std::uint64_t *tag, std::uint64_t *created)
{
    unsigned char head[head_bytes];
    if (!read_at(h, 0, head, head_bytes) || std::memcmp(head, magic, 8) != 0 ||
        get32(head + 8) != version || get64(head + 56) != fingerprint(head, 56))
        return false;
    *tag = get64(head + 16);
    *created = get64(head + 24);
    return true;
}

static Entry entry_of(const unsigned char *p, std::size_t len)
{
    Entry e;
    e.number = get32(p);
    e.id.volume = get64(p + 8);
    e.id.index = get64(p + 16);
    e.size = std::int64_t(get64(p + 24));
    e.lenpnt = std::int32_t(get32(p + 32));
    e.delta = get16(p + 36);
    std::memcpy(e.raw, p + 40, adh_size);
    std::size_t nlen = get16(p + 38);
    if (file_fixed + nlen <= len)
        e.name.assign(reinterpret_cast<const char *>(p + file_fixed), nlen);
    return e;
}

// Every file entry of one journal. A journal that cannot be read whole gives
// an entry with a zero identity, which matches no file: its files then show
// the in-progress mark without a journal, and nothing is touched.
static void read_journal(const std::string &path, std::vector<Entry> &out)
{
    OpenedFile f;
    if (!fileops->open_read(path.c_str(), &f))
        return;
    std::uint64_t tag, created;
    std::vector<unsigned char> rec;
    if (read_head(f.handle, &tag, &created)) {
        std::int64_t at = head_bytes;
        std::uint32_t type;
        std::size_t first = out.size();
        while (read_record(f.handle, at, tag, &type, rec) && type != rec_end) {
            at += std::int64_t(rec.size());
            if (type == rec_file && rec.size() >= record_head + file_fixed + 8 &&
                get32(&rec[record_head + 4]) == unit_bytes) {
                Entry e = entry_of(&rec[record_head], rec.size() - record_head - 8);
                e.path = path, e.tag = tag, e.created = created, e.prints_at = at;
                out.push_back(e);
            } else if (type == rec_cancel && rec.size() == record_head + 4 + 8) {
                std::uint32_t number = get32(&rec[record_head]);
                for (std::size_t i = first; i < out.size(); i++)
                    if (out[i].number == number)
                        out.erase(out.begin() + long(i--));
            }
        }
    }
    fileops->close(f.handle);
}

static std::vector<Entry> read_folder(const std::string &folder)
{
    std::vector<std::string> names;
    std::vector<Entry> entries;
    fileops->list_journals(folder.c_str(), &names);
    std::uint64_t tag;
    for (const std::string &n : names)
        if (parse_tag(n, &tag))
            read_journal(join(folder, n), entries);
    return entries;
}

// A journal that a run left half-written when it ended (no other run holds
// it) is removed when a run first looks at its folder.
static void remove_leftovers(const std::string &folder)
{
    std::vector<std::string> names;
    fileops->list_journals(folder.c_str(), &names);
    std::uint64_t tag;
    for (const std::string &n : names) {
        if (n.size() < 4 || n.compare(n.size() - 4, 4, ".tmp") != 0 || !parse_tag(n.substr(0, n.size() - 4), &tag))
            continue;
        std::string p = join(folder, n);
        OpenedFile f;
        if (!fileops->open_read(p.c_str(), &f))
            continue;
        LockState s = fileops->lock_query(f.handle);
        fileops->close(f.handle);
        if (s == LockState::free)
            fileops->remove(p.c_str());
    }
}

// Read once per folder and run; read again when a file shows the mark but
// no entry (a journal made by another run since).
static std::map<std::string, std::vector<Entry>> folders;

void journal_forget() { folders.clear(); }

static bool newest(const std::vector<Entry> &entries, const FileId &id, Entry *e)
{
    bool found = false;
    for (const Entry &c : entries)
        if (c.id == id && (!found || c.created > e->created || (c.created == e->created && c.tag > e->tag))) {
            *e = c;
            found = true;
        }
    return found;
}

// ---- judging a file against its entry

// The fingerprints of one file, a record at a time.
struct Prints {
    filehandle h;
    const Entry *e;
    std::int64_t at;
    std::uint64_t next = 0; // the unit the next fingerprint is of
    std::vector<unsigned char> rec;
    std::size_t pos = 0, count = 0;
};

static bool take_print(Prints &p, std::uint64_t *fp)
{
    if (p.pos == p.count) {
        std::uint32_t type;
        if (!read_record(p.h, p.at, p.e->tag, &type, p.rec) || type != rec_prints ||
            p.rec.size() < record_head + 24 || get32(&p.rec[record_head]) != p.e->number ||
            get64(&p.rec[record_head + 8]) != p.next)
            return false;
        p.count = get32(&p.rec[record_head + 4]);
        if (p.rec.size() != record_head + 16 + 8 * p.count + 8 || p.count == 0)
            return false;
        p.at += std::int64_t(p.rec.size());
        p.pos = 0;
    }
    *fp = get64(&p.rec[record_head + 16 + 8 * p.pos]);
    p.pos++;
    p.next++;
    return true;
}

struct Census {
    std::int64_t original = 0, converted = 0, torn = 0;
    bool io_ok = true;
};

// Judges every unit of the file's samples; with restore, writes each
// converted one back as it was. A unit in neither state is never written.
static Census census(const Entry &e, filehandle f, filehandle j, bool restore)
{
    Census c;
    Prints p;
    p.h = j, p.e = &e, p.at = e.prints_at;
    std::int64_t area = area_bytes(e.lenpnt);
    std::uint16_t back = std::uint16_t(-e.delta);
    unsigned char unit[unit_bytes];
    for (std::int64_t done = 0; done < area && c.io_ok;) {
        std::size_t n = std::size_t(area - done < std::int64_t(chunk_bytes) ? area - done : chunk_bytes);
        if (!read_at(f, sample_offset + done, sample_buf, n)) {
            c.io_ok = false;
            break;
        }
        bool changed = false;
        for (std::size_t at = 0; at < n; at += unit_bytes) {
            std::size_t len = n - at < unit_bytes ? n - at : unit_bytes;
            std::uint64_t fp;
            if (!take_print(p, &fp)) {
                c.io_ok = false;
                break;
            }
            if (fingerprint(sample_buf + at, len) == fp) {
                c.original++;
                continue;
            }
            std::memcpy(unit, sample_buf + at, len);
            add_words(unit, len / 2, back);
            if (fingerprint(unit, len) != fp) {
                c.torn++;
                continue;
            }
            c.converted++;
            if (restore) {
                std::memcpy(sample_buf + at, unit, len);
                changed = true;
            }
        }
        if (changed && c.io_ok)
            c.io_ok = fileops->seek(f, sample_offset + done) && fileops->write(f, sample_buf, n) == n;
        done += std::int64_t(n);
    }
    return c;
}

enum class HeaderState { original, marked, target, other };

static HeaderState header_state(const Entry &e, filehandle f)
{
    unsigned char now[adh_size];
    if (!read_at(f, 0, now, adh_size))
        return HeaderState::other;
    if (std::memcmp(now, e.raw, adh_size) == 0)
        return HeaderState::original;
    ADH adh;
    adh_decode(e.raw, &adh);
    std::int16_t target = adh.ictln == coding_2s ? coding_offset : coding_2s;
    unsigned char want[adh_size];
    for (std::int16_t c : {std::int16_t(coding_mark + target), target}) {
        adh.ictln = c;
        adh_encode(&adh, want);
        if (std::memcmp(now, want, adh_size) == 0)
            return c == target ? HeaderState::target : HeaderState::marked;
    }
    return HeaderState::other;
}

static bool has_mark(filehandle f)
{
    unsigned char now[adh_size];
    if (!read_at(f, 0, now, adh_size))
        return false;
    ADH adh;
    adh_decode(now, &adh);
    return adh.ictln == coding_mark + coding_2s || adh.ictln == coding_mark + coding_offset;
}

static std::int64_t units_of(const Entry &e)
{
    return (area_bytes(e.lenpnt) + std::int64_t(unit_bytes) - 1) / std::int64_t(unit_bytes);
}

// The state of file f against entry e (journal open as j).
static JournalState judge(const Entry &e, filehandle f, filehandle j, HeaderState *hs)
{
    std::int64_t size;
    *hs = header_state(e, f);
    if (*hs == HeaderState::other || !fileops->size(f, &size) || size != e.size)
        return JournalState::unrestorable;
    Census c = census(e, f, j, false);
    if (!c.io_ok || c.torn > 0)
        return JournalState::unrestorable;
    if (*hs == HeaderState::target)
        return c.converted == units_of(e) ? JournalState::completed : JournalState::unrestorable;
    if (*hs == HeaderState::original && c.converted == 0)
        return JournalState::completed;
    return JournalState::interrupted;
}

// The newest entry for id in folder, from the run's list (read again if
// the file shows the mark and the list has none).
static bool find_entry(const std::string &folder, filehandle f, const FileId &id, Entry *e)
{
    auto it = folders.find(folder);
    if (it != folders.end() && newest(it->second, id, e))
        return true;
    if (it != folders.end() && !has_mark(f))
        return false;
    if (it == folders.end())
        remove_leftovers(folder);
    std::vector<Entry> &entries = folders[folder] = read_folder(folder);
    return newest(entries, id, e);
}

static void forget_entry(const std::string &folder, const Entry &e)
{
    std::vector<Entry> &entries = folders[folder];
    for (std::size_t i = 0; i < entries.size(); i++)
        if (entries[i].path == e.path && entries[i].number == e.number) {
            entries.erase(entries.begin() + long(i));
            break;
        }
}

// Puts back every converted unit, then the header, on stable storage.
static bool restore(const Entry &e, filehandle f, filehandle j, HeaderState hs)
{
    Census c = census(e, f, j, true);
    bool ok = c.io_ok && c.torn == 0 && fileops->flush(f);
    if (ok && hs != HeaderState::original)
        ok = fileops->seek(f, 0) && fileops->write(f, e.raw, adh_size) == adh_size && fileops->flush(f);
    return ok;
}

// True if every other file of e's journal (a batch's) is whole or gone:
// then the journal may go.
static bool others_whole(const std::string &folder, const Entry &e, filehandle jh)
{
    std::vector<Entry> all;
    read_journal(e.path, all);
    for (const Entry &o : all) {
        OpenedFile of;
        if (o.number == e.number)
            continue;
        if (o.name.empty()) // not kept: whether it is whole cannot be told
            return false;
        if (!fileops->open_read(join(folder, o.name).c_str(), &of))
            continue; // gone
        HeaderState hs;
        bool whole = !(of.id == o.id) || judge(o, of.handle, jh, &hs) == JournalState::completed;
        fileops->close(of.handle);
        if (!whole)
            return false;
    }
    return true;
}

Recovery journal_recover(const std::string &folder, filehandle f, const FileId &id)
{
    Entry e;
    if (!find_entry(folder, f, id, &e))
        return has_mark(f) ? Recovery::missing : Recovery::none;
    OpenedFile j;
    if (!fileops->open_read(e.path.c_str(), &j)) { // gone since it was listed
        forget_entry(folder, e);
        return has_mark(f) ? Recovery::missing : Recovery::none;
    }
    HeaderState hs;
    JournalState s = judge(e, f, j.handle, &hs);
    Recovery r = Recovery::unrestorable;
    if (s == JournalState::completed)
        r = fileops->flush(f) ? Recovery::removed : Recovery::failed;
    else if (s == JournalState::interrupted)
        r = restore(e, f, j.handle, hs) ? Recovery::restored : Recovery::failed;
    if (r == Recovery::removed || r == Recovery::restored) {
        if (others_whole(folder, e, j.handle))
            fileops->remove(e.path.c_str());
        forget_entry(folder, e);
    }
    fileops->close(j.handle);
    return r;
}

bool journal_undo(const Journal &j, std::size_t file, filehandle h)
{
    const JournalFile &f = j.files[file];
    std::vector<Entry> entries;
    read_journal(j.path, entries);
    const Entry *e = nullptr;
    for (const Entry &c : entries)
        if (c.number == file && c.id == f.id)
            e = &c;
    OpenedFile jf;
    if (!e || !fileops->open_read(j.path.c_str(), &jf))
        return false;
    // The target header may be on disk: the mark goes back first, so that
    // no crash meanwhile leaves the target coding over half the samples.
    ADH adh;
    adh_decode(f.raw, &adh);
    adh.ictln = std::int16_t(coding_mark + (adh.ictln == coding_2s ? coding_offset : coding_2s));
    unsigned char mark[adh_size];
    adh_encode(&adh, mark);
    bool ok = fileops->seek(h, 0) && fileops->write(h, mark, adh_size) == adh_size && fileops->flush(h) &&
              restore(*e, h, jf.handle, HeaderState::marked);
    fileops->close(jf.handle);
    return ok;
}

JournalState journal_survey(const char *path, filehandle f, const FileId &id)
{
    JournalState s = JournalState::none;
    std::string folder, name;
    Entry e;
    if (fileops->real_path(path, &folder, &name) && newest(read_folder(folder), id, &e)) {
        OpenedFile j;
        HeaderState hs;
        if (fileops->open_read(e.path.c_str(), &j)) {
            s = judge(e, f, j.handle, &hs);
            fileops->close(j.handle);
        } else if (has_mark(f)) {
            s = JournalState::missing;
        }
    } else if (has_mark(f)) {
        s = JournalState::missing;
    }
    return s;
}
