// Power cuts at every step of a conversion. A file interface that keeps its
// files and folders in memory records every state a run passes through,
// with the writes since each file's last flush and the names changed since
// each folder's last flush still pending. For every prefix of the run (each
// crash point) the states a power cut can leave are built: each pending
// write lost, kept or torn in 8-byte pieces, each pending name change lost
// or kept; every single dropped or torn write, and seeded random mixtures.
// A fresh run then meets each state. What it leaves must be the original
// file or the completely converted one, or else it says "cannot be
// restored" or "journal is missing" and has changed nothing: never a mixed
// file, never one that the recovery made worse.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "convert.h"
#include "fileloop.h"
#include "journal.h"
#include "output.h"
#include "recordings.h"
#include "samples.h"
#include "scratch.h"

namespace {

using Data = std::shared_ptr<const Bytes>;

// ---- the simulated disk

struct Pending {
    std::int64_t at;
    Data data;
};

struct Inode {
    Data durable = std::make_shared<Bytes>();
    std::shared_ptr<Bytes> current = std::make_shared<Bytes>();
    std::vector<Pending> pending; // written since the last flush
};

struct NameOp {
    char kind;        // 'c'reate, 'r'ename, 'd'elete
    std::string a, b; // the name; for a rename, from a to b
    int ino;
};

struct Folder {
    std::map<std::string, int> durable, current;
    std::vector<NameOp> pending; // changed since the last flush
};

struct Disk {
    std::vector<Inode> inodes;
    std::map<std::string, Folder> folders;
};

struct Handle {
    int ino;
    std::int64_t pos;
};

// The live state, and what the interface does to it.
Disk disk;
std::map<filehandle, Handle> handles;
filehandle next_handle = 100;
std::vector<Disk> states;  // after each change, when recording
bool recording_states;
int fail_write_of = -1;    // this inode's
long fail_write_at = -1;   // n-th write fails part-way
long fail_flush_at = -1;   // n-th flush of that inode fails
long writes_seen, flushes_seen;

void changed()
{
    if (recording_states)
        states.push_back(disk);
}

void split(const std::string &path, std::string *folder, std::string *name)
{
    std::size_t slash = path.rfind('/');
    *folder = path.substr(0, slash);
    *name = path.substr(slash + 1);
}

int lookup(const std::string &path)
{
    std::string f, n;
    split(path, &f, &n);
    auto d = disk.folders.find(f);
    if (d == disk.folders.end())
        return -1;
    auto e = d->second.current.find(n);
    return e == d->second.current.end() ? -1 : e->second;
}

filehandle new_handle(int ino)
{
    handles[next_handle] = {ino, 0};
    return next_handle++;
}

FileId id_of(int ino) { return {1, std::uint64_t(ino)}; }

bool s_open_rw(const char *path, const FileId &expect, bool, OpenedFile *f)
{
    int ino = lookup(path);
    if (ino < 0 || !(id_of(ino) == expect))
        return false;
    f->handle = new_handle(ino);
    f->id = id_of(ino);
    f->size = std::int64_t(disk.inodes[std::size_t(ino)].current->size());
    return true;
}

bool s_open_read(const char *path, OpenedFile *f)
{
    int ino = lookup(path);
    if (ino < 0)
        return false;
    f->handle = new_handle(ino);
    f->id = id_of(ino);
    f->size = std::int64_t(disk.inodes[std::size_t(ino)].current->size());
    return true;
}

bool s_seek(filehandle h, std::int64_t offset)
{
    handles.at(h).pos = offset;
    return offset >= 0;
}

std::size_t s_read(filehandle h, void *buf, std::size_t n)
{
    Handle &hd = handles.at(h);
    const Bytes &b = *disk.inodes[std::size_t(hd.ino)].current;
    std::size_t avail = hd.pos >= std::int64_t(b.size()) ? 0 : b.size() - std::size_t(hd.pos);
    std::size_t k = n < avail ? n : avail;
    std::copy_n(b.begin() + hd.pos, k, static_cast<unsigned char *>(buf));
    hd.pos += std::int64_t(k);
    return k;
}

void apply(Bytes &b, std::int64_t at, const unsigned char *p, std::size_t n)
{
    if (b.size() < std::size_t(at) + n)
        b.resize(std::size_t(at) + n);
    std::copy_n(p, n, b.begin() + at);
}

std::size_t s_write(filehandle h, const void *buf, std::size_t n)
{
    Handle &hd = handles.at(h);
    Inode &in = disk.inodes[std::size_t(hd.ino)];
    if (hd.ino == fail_write_of && writes_seen++ == fail_write_at) { // the disk fills up part-way,
        std::int64_t end = (hd.pos + std::int64_t(n / 3)) / 4096 * 4096; // at a page's end
        n = end > hd.pos ? std::size_t(end - hd.pos) : 0;
    }
    if (n == 0)
        return 0;
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    if (in.current.use_count() > 1)
        in.current = std::make_shared<Bytes>(*in.current);
    apply(*in.current, hd.pos, p, n);
    in.pending.push_back({hd.pos, std::make_shared<Bytes>(p, p + n)});
    hd.pos += std::int64_t(n);
    changed();
    return n;
}

bool s_close(filehandle h)
{
    handles.erase(h);
    return true;
}

bool s_size(filehandle h, std::int64_t *size)
{
    *size = std::int64_t(disk.inodes[std::size_t(handles.at(h).ino)].current->size());
    return true;
}

void make_durable(Inode &in)
{
    in.durable = std::make_shared<Bytes>(*in.current);
    in.pending.clear();
}

// A failed flush leaves its writes pending: some may reach the disk yet.
bool s_flush(filehandle h)
{
    int ino = handles.at(h).ino;
    if (ino == fail_write_of && flushes_seen++ == fail_flush_at)
        return false;
    make_durable(disk.inodes[std::size_t(ino)]);
    changed();
    return true;
}

void s_start_writeback(filehandle, std::int64_t, std::int64_t) {}
LockResult s_lock(filehandle) { return LockResult::locked; }
LockState s_lock_query(filehandle) { return LockState::free; }

void name_op(const std::string &folder, NameOp op)
{
    Folder &f = disk.folders[folder];
    if (op.kind == 'c')
        f.current[op.a] = op.ino;
    else if (op.kind == 'd')
        f.current.erase(op.a);
    else {
        f.current[op.b] = f.current.at(op.a);
        f.current.erase(op.a);
    }
    f.pending.push_back(op);
    changed();
}

bool s_create(const char *path, filehandle *h, bool *denied)
{
    *denied = false;
    if (lookup(path) >= 0)
        return false;
    std::string f, n;
    split(path, &f, &n);
    disk.inodes.emplace_back();
    int ino = int(disk.inodes.size() - 1);
    name_op(f, {'c', n, "", ino});
    *h = new_handle(ino);
    return true;
}

bool s_rename(const char *from, const char *to)
{
    std::string f, a, b;
    split(from, &f, &a);
    split(to, &f, &b);
    if (lookup(from) < 0)
        return false;
    name_op(f, {'r', a, b, -1});
    return true;
}

bool s_remove(const char *path)
{
    std::string f, n;
    split(path, &f, &n);
    if (lookup(path) < 0)
        return false;
    name_op(f, {'d', n, "", -1});
    return true;
}

bool s_flush_folder(const char *folder)
{
    Folder &f = disk.folders[folder];
    f.durable = f.current;
    f.pending.clear();
    changed();
    return true;
}

bool sync_fs_works = true; // false: a system without it (Windows), file by file then

bool s_sync_fs(filehandle)
{
    if (!sync_fs_works)
        return false;
    for (Inode &in : disk.inodes)
        make_durable(in);
    for (auto &f : disk.folders)
        f.second.durable = f.second.current, f.second.pending.clear();
    changed();
    return true;
}

bool s_real_path(const char *path, std::string *folder, std::string *name)
{
    split(path, folder, name);
    return true;
}

bool s_list_journals(const char *folder, std::vector<std::string> *names)
{
    for (const auto &e : disk.folders[folder].current)
        if (is_journal_name(e.first))
            names->push_back(e.first);
    return true;
}

const FileOps sim_ops = {s_open_rw, nullptr, s_seek, s_read, s_write, s_close, s_size, s_flush, s_start_writeback, s_lock,
                         s_lock_query, s_create, s_open_read, s_rename, s_remove, s_flush_folder,
                         s_sync_fs, s_real_path, s_list_journals};

// ---- what a power cut leaves

enum Fate : char { lost, kept, torn };

// The fate of every pending write (in order over all files), the 8-byte
// pieces a torn one keeps, and which pending name changes survive.
struct Cut {
    std::vector<Fate> writes;
    std::vector<std::vector<bool>> pieces;
    std::vector<bool> names;
    std::string what;
};

std::size_t pending_writes(const Disk &d)
{
    std::size_t n = 0;
    for (const Inode &in : d.inodes)
        n += in.pending.size();
    return n;
}

std::size_t pending_names(const Disk &d)
{
    std::size_t n = 0;
    for (const auto &f : d.folders)
        n += f.second.pending.size();
    return n;
}

// The pieces of a write that a torn write keeps: aligned to the disk's 8 bytes.
void apply_torn(Bytes &b, const Pending &w, const std::vector<bool> &keep)
{
    std::size_t piece = 0;
    for (std::int64_t at = w.at; at < w.at + std::int64_t(w.data->size()); piece++) {
        std::int64_t end = (at / 8 + 1) * 8;
        if (end > w.at + std::int64_t(w.data->size()))
            end = w.at + std::int64_t(w.data->size());
        if (piece < keep.size() && keep[piece])
            apply(b, at, w.data->data() + (at - w.at), std::size_t(end - at));
        at = end;
    }
}

Disk after_cut(const Disk &d, const Cut &c)
{
    Disk out;
    std::size_t k = 0, m = 0;
    for (const Inode &in : d.inodes) {
        Bytes b = *in.durable;
        for (const Pending &w : in.pending) {
            if (c.writes[k] == kept)
                apply(b, w.at, w.data->data(), w.data->size());
            else if (c.writes[k] == torn)
                apply_torn(b, w, c.pieces[k]);
            k++;
        }
        Inode fresh;
        fresh.durable = std::make_shared<Bytes>(b);
        fresh.current = std::make_shared<Bytes>(b);
        out.inodes.push_back(fresh);
    }
    for (const auto &f : d.folders) {
        std::map<std::string, int> names = f.second.durable;
        for (const NameOp &op : f.second.pending) {
            if (!c.names[m++])
                continue;
            if (op.kind == 'c')
                names[op.a] = op.ino;
            else if (op.kind == 'd')
                names.erase(op.a);
            else if (names.count(op.a)) {
                names[op.b] = names[op.a];
                names.erase(op.a);
            }
        }
        Folder fresh;
        fresh.durable = fresh.current = names;
        out.folders[f.first] = fresh;
    }
    return out;
}

std::size_t pieces_of(const Pending &w)
{
    return std::size_t((w.at + std::int64_t(w.data->size()) + 7) / 8 - w.at / 8);
}

std::vector<const Pending *> all_pending(const Disk &d)
{
    std::vector<const Pending *> v;
    for (const Inode &in : d.inodes)
        for (const Pending &w : in.pending)
            v.push_back(&w);
    return v;
}

// All kept, all lost, every single write dropped, every single write torn
// (its first half, or all but its last piece), every prefix of the name
// changes, and `randoms` seeded mixtures of all of it.
std::vector<Cut> cuts_of(const Disk &d, std::mt19937 &rng, int randoms)
{
    std::vector<const Pending *> w = all_pending(d);
    std::size_t n = w.size(), m = pending_names(d);
    auto uniform = [&](Fate f, bool names, const std::string &what) {
        Cut c;
        c.writes.assign(n, f);
        c.pieces.assign(n, {});
        c.names.assign(m, names);
        c.what = what;
        return c;
    };
    std::vector<Cut> cuts = {uniform(kept, true, "all kept"), uniform(lost, false, "all lost"),
                             uniform(lost, true, "writes lost, names kept"),
                             uniform(kept, false, "writes kept, names lost")};
    for (std::size_t i = 0; i < n; i++) {
        Cut c = uniform(kept, true, "write " + std::to_string(i) + " lost");
        c.writes[i] = lost;
        cuts.push_back(c);
        std::size_t p = pieces_of(*w[i]);
        for (std::size_t keep : {p / 2, p - 1}) {
            c = uniform(kept, true, "write " + std::to_string(i) + " torn after " + std::to_string(keep));
            c.writes[i] = torn;
            c.pieces[i].assign(p, false);
            for (std::size_t k = 0; k < keep; k++)
                c.pieces[i][k] = true;
            cuts.push_back(c);
        }
    }
    for (std::size_t k = 1; k < m; k++) {
        Cut c = uniform(kept, false, "the first " + std::to_string(k) + " name changes");
        for (std::size_t j = 0; j < k; j++)
            c.names[j] = true;
        cuts.push_back(c);
    }
    for (int r = 0; r < randoms; r++) {
        Cut c = uniform(kept, true, "random " + std::to_string(r));
        for (std::size_t i = 0; i < n; i++) {
            c.writes[i] = Fate(rng() % 3);
            if (c.writes[i] == torn)
                for (std::size_t k = 0; k < pieces_of(*w[i]); k++)
                    c.pieces[i].push_back(rng() % 2 == 0);
        }
        for (std::size_t j = 0; j < m; j++)
            c.names[j] = rng() % 2 == 0;
        cuts.push_back(c);
    }
    return cuts;
}

// ---- recordings

const std::string folder = "/sim", path = "/sim/rec.adf";

// lenpnt words, then tail bytes.
Bytes recording(std::int16_t ictln, std::int32_t lenpnt, std::size_t tail)
{
    return ::recording(ictln, lenpnt, lenpnt, tail);
}

// A disk holding only the recording, all of it flushed.
void fresh_disk(const Bytes &rec)
{
    disk = Disk();
    handles.clear();
    Inode in;
    in.durable = std::make_shared<Bytes>(rec);
    in.current = std::make_shared<Bytes>(rec);
    disk.inodes.push_back(in);
    disk.folders[folder].durable = disk.folders[folder].current = {{"rec.adf", 0}};
}

// handle_match on the disk's recording as a fresh run would call it,
// -y or not (then the question is declined: no key comes), output captured;
// or handle_matches on several recordings (with -y, one batch).
std::string run(bool yes, FileOutcome *outcome, const std::vector<std::string> &paths = {path})
{
    prms = PRMS{std::int16_t(yes), 0, 0, 0};
    forget_converted();
    std::vector<Match> ms;
    for (const std::string &p : paths) {
        Match m;
        m.path = p;
        m.kind = MatchKind::file;
        m.id = id_of(lookup(p));
        m.follow = true;
        ms.push_back(m);
    }
    std::string scratch = scratch_template("crash_test.out");
    char *name = &scratch[0];
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    output_flush();
    int saved = dup(1);
    dup2(fd, 1);
    *outcome = ms.size() == 1 ? handle_match(ms[0]) : handle_matches(ms);
    output_flush();
    dup2(saved, 1);
    close(saved);
    std::string out;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t k; (k = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, std::size_t(k));
    close(fd);
    unlink(name);
    return out;
}

const Bytes &file_bytes() { return *disk.inodes[std::size_t(lookup(path))].current; }

std::vector<std::string> journal_names()
{
    std::vector<std::string> v;
    s_list_journals(folder.c_str(), &v);
    return v;
}

// Records every state of a conversion of rec (with the given faults).
std::vector<Disk> record_run(const Bytes &rec, bool yes)
{
    fresh_disk(rec);
    states.assign(1, disk);
    recording_states = true;
    writes_seen = flushes_seen = 0;
    FileOutcome outcome;
    run(yes, &outcome);
    recording_states = false;
    fail_write_of = -1;
    fail_write_at = fail_flush_at = -1;
    return states;
}

// The judgement of one crashed state: a fresh run that declines the
// question. Returns what it said of the file, for the caller's tally.
std::string judge_recovery(const Bytes &original, const Disk &crashed, bool torn_write,
                           const std::string &where)
{
    disk = crashed;
    handles.clear();
    const Bytes before = file_bytes();
    const std::vector<std::string> journals_before = journal_names();
    FileOutcome outcome;
    std::string out = run(false, &outcome);
    const Bytes &after = file_bytes();
    const std::string p = "\n<" + path + "> was left half-converted by an interrupted run";
    if (out.rfind(p + " and cannot be restored", 0) == 0 ||
        out.rfind(p + " and its journal is missing, not processing", 0) == 0) {
        EXPECT_TRUE(after == before) << where << ": a refused file was changed";
        EXPECT_EQ(journals_before, journal_names()) << where << ": the journals changed";
        EXPECT_EQ(FileOutcome::failed, outcome) << where;
        // Only a sector torn by the crash is neither state.
        EXPECT_TRUE(torn_write) << where << ": refused though no write was torn: " << out;
        return out.find("missing") != std::string::npos ? "missing" : "unrestorable";
    }
    bool restored = out.rfind(p + "; restored", 0) == 0;
    if (after == original) {
        EXPECT_TRUE(journal_names().empty()) << where << ": a journal stayed beside a whole file";
        return restored ? "restored" : "original";
    }
    EXPECT_FALSE(restored) << where << ": said restored, but the file is not as it was";
    EXPECT_TRUE(after == converted(original)) << where << ": the file is mixed; it said " << out;
    EXPECT_TRUE(journal_names().empty()) << where << ": a journal stayed beside a whole file";
    return "converted";
}

class Crash : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        int nul = open("/dev/null", O_RDONLY);
        ASSERT_GE(nul, 0);
        ASSERT_EQ(0, dup2(nul, 0)); // no key ever comes: every question is declined
        close(nul);
    }
    void SetUp() override { fileops = &sim_ops; }
    void TearDown() override
    {
        fileops = &platform_fileops;
        forget_converted();
    }

    // Every cut of every state of a run; the tally of outcomes.
    std::map<std::string, int> every_cut(const Bytes &original, const std::vector<Disk> &run_states,
                                         int randoms, const std::string &what)
    {
        std::mt19937 rng(12345);
        std::map<std::string, int> tally;
        for (std::size_t s = 0; s < run_states.size(); s++)
            for (const Cut &c : cuts_of(run_states[s], rng, randoms)) {
                std::string where = what + ", crash after change " + std::to_string(s) + ", " + c.what;
                bool torn_write = std::find(c.writes.begin(), c.writes.end(), torn) != c.writes.end();
                tally[judge_recovery(original, after_cut(run_states[s], c), torn_write, where)]++;
                if (HasFailure())
                    return tally;
            }
        std::string seen;
        for (const auto &t : tally)
            seen += " " + t.first + " " + std::to_string(t.second);
        RecordProperty(what, seen);
        return tally;
    }
};

struct Shape {
    const char *what;
    std::int16_t ictln;
    std::int32_t lenpnt;
    std::size_t tail;
};

const Shape shapes[] = {
    {"a chunk and a part, to offset binary", coding_2s, std::int32_t(chunk_bytes / 2) + 300, 3},
    {"three units, to 2s complement", coding_offset, 700, 0},
    {"no samples", coding_2s, 0, 10},
};

TEST_F(Crash, APowerCutAtAnyStepOfAConversionLeavesAWholeFileOrSaysWhy)
{
    for (const Shape &sh : shapes) {
        SCOPED_TRACE(sh.what);
        const Bytes original = recording(sh.ictln, sh.lenpnt, sh.tail);
        std::vector<Disk> run_states = record_run(original, true);
        ASSERT_TRUE(file_bytes() == converted(original)) << "the run itself did not convert";
        ASSERT_TRUE(journal_names().empty());
        ASSERT_GT(run_states.size(), 8u);
        for (const Disk &d : run_states) // no reader of recordings takes a journal for one
            for (const auto &e : d.folders.at(folder).current)
                if (is_journal_name(e.first) && d.inodes[std::size_t(e.second)].current->size() > 1) {
                    EXPECT_NE('N', (*d.inodes[std::size_t(e.second)].current)[1]) << e.first;
                }
        std::map<std::string, int> tally = every_cut(original, run_states, 12, sh.what);
        if (sh.lenpnt > 0) { // crashes in the middle are met and put back
            EXPECT_GT(tally["restored"], 0);
        }
        EXPECT_GT(tally["converted"], 0);
        EXPECT_GT(tally["original"], 0);
        // The journal is on disk before the mark, and the mark gone before the journal.
        EXPECT_EQ(0, tally["missing"]);
    }
}

// A write that fails part-way, then the undo; a flush that fails, then the
// undo by the journal. A crash anywhere in them leaves a whole file too.
TEST_F(Crash, APowerCutDuringAnUndoLeavesAWholeFileOrSaysWhy)
{
    const Bytes original = recording(coding_2s, std::int32_t(chunk_bytes / 2) + 300, 3);
    struct Fault {
        const char *what;
        long write_at, flush_at;
    } faults[] = {{"the second sample write fails", 2, -1},
                  {"the flush of the samples fails", -1, 0},
                  {"the flush of the target header fails", -1, 1}};
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.what);
        fail_write_of = 0;
        fail_write_at = f.write_at;
        fail_flush_at = f.flush_at;
        std::vector<Disk> run_states = record_run(original, true);
        ASSERT_TRUE(file_bytes() == original) << "the undo did not put the file back";
        ASSERT_TRUE(journal_names().empty());
        every_cut(original, run_states, 6, f.what);
    }
}

// A crash while a recovery puts a file back: the next run still finds a
// whole file or says why.
TEST_F(Crash, APowerCutDuringARecoveryLeavesAWholeFileOrSaysWhy)
{
    const Bytes original = recording(coding_offset, std::int32_t(chunk_bytes / 2) + 300, 0);
    std::vector<Disk> run_states = record_run(original, true);
    int nested = 0;
    for (std::size_t s = 0; s < run_states.size(); s++) {
        Cut all;
        all.writes.assign(pending_writes(run_states[s]), kept);
        all.pieces.assign(all.writes.size(), {});
        all.names.assign(pending_names(run_states[s]), true);
        Disk crashed = after_cut(run_states[s], all);
        disk = crashed;
        handles.clear();
        states.assign(1, disk);
        recording_states = true;
        FileOutcome outcome;
        std::string out = run(false, &outcome);
        recording_states = false;
        if (out.find("; restored") == std::string::npos)
            continue;
        nested++;
        std::vector<Disk> recovery_states = states;
        std::string what = "recovery of the state after change " + std::to_string(s);
        every_cut(original, recovery_states, 4, what);
        if (HasFailure())
            return;
    }
    EXPECT_GT(nested, 0) << "no state needed a restore";
}

// The read-only judgement for a survey: it writes nothing, and what it
// says is what a recovery then finds.
TEST_F(Crash, TheSurveyJudgesWithoutWritingAndAgreesWithTheRecovery)
{
    const Bytes original = recording(coding_2s, std::int32_t(chunk_bytes / 2) + 300, 3);
    std::vector<Disk> run_states = record_run(original, true);
    Bytes marked = original;
    marked[3] = 0x48;
    std::mt19937 rng(99);
    std::map<JournalState, int> seen;
    std::vector<Disk> crashed;
    for (const Disk &d : run_states)
        for (const Cut &c : cuts_of(d, rng, 2))
            crashed.push_back(after_cut(d, c));
    fresh_disk(marked); // the mark, no journal
    crashed.push_back(disk);
    for (const Disk &d : crashed) {
        disk = d;
        handles.clear();
        states.clear();
        recording_states = true;
        OpenedFile looked;
        ASSERT_TRUE(fileops->open_read(path.c_str(), &looked));
        JournalState js = journal_survey(path.c_str(), looked.handle, looked.id);
        fileops->close(looked.handle);
        recording_states = false;
        EXPECT_TRUE(states.empty()) << "the survey changed the disk";
        EXPECT_TRUE(handles.empty()) << "the survey left a file open";
        seen[js]++;
        bool journal = !journal_names().empty();
        FileOutcome outcome;
        std::string out = run(false, &outcome);
        const std::string p = "\n<" + path + "> was left half-converted by an interrupted run";
        switch (js) {
        case JournalState::none:
            EXPECT_EQ(0u, out.find("\n<" + path + "> is ")) << out;
            break;
        case JournalState::interrupted:
            EXPECT_EQ(0u, out.find(p + "; restored")) << out;
            break;
        case JournalState::missing:
            EXPECT_EQ(0u, out.find(p + " and its journal is missing")) << out;
            break;
        case JournalState::unrestorable:
            EXPECT_EQ(0u, out.find(p + " and cannot be restored")) << out;
            break;
        case JournalState::completed:
            EXPECT_TRUE(journal) << "completed, but no journal";
            EXPECT_EQ(0u, out.find("\n<" + path + "> is ")) << out;
            EXPECT_TRUE(journal_names().empty());
            break;
        }
        if (HasFailure())
            return;
    }
    for (JournalState js : {JournalState::none, JournalState::interrupted, JournalState::missing,
                            JournalState::unrestorable, JournalState::completed})
        EXPECT_GT(seen[js], 0) << "state " << int(js) << " never met";
}

// Three recordings converted as one batch: a crash anywhere leaves each of
// them whole, or refused with nothing changed, and the batch's journal goes
// once all are whole.
void cut_a_batch();

TEST_F(Crash, APowerCutInABatchLeavesEveryFileWholeOrSaysWhy)
{
    for (bool works : {true, false}) {
        SCOPED_TRACE(works ? "one flush of the file system" : "no flush of the file system: file by file");
        sync_fs_works = works;
        cut_a_batch();
        sync_fs_works = true;
        if (HasFailure())
            return;
    }
}

void cut_a_batch()
{
    const std::vector<std::string> paths = {"/sim/a.adf", "/sim/b.adf", "/sim/c.adf"};
    const std::vector<Bytes> originals = {recording(coding_2s, 700, 0),
                                          recording(coding_offset, std::int32_t(chunk_bytes / 2) + 300, 1),
                                          recording(coding_2s, 100, 5)};
    disk = Disk();
    handles.clear();
    for (std::size_t k = 0; k < paths.size(); k++) {
        Inode in;
        in.durable = std::make_shared<Bytes>(originals[k]);
        in.current = std::make_shared<Bytes>(originals[k]);
        disk.inodes.push_back(in);
        disk.folders[folder].durable[paths[k].substr(folder.size() + 1)] = int(k);
    }
    disk.folders[folder].current = disk.folders[folder].durable;
    states.assign(1, disk);
    recording_states = true;
    FileOutcome outcome;
    std::string out = run(true, &outcome, paths);
    recording_states = false;
    const std::vector<Disk> run_states = states;
    for (std::size_t k = 0; k < paths.size(); k++)
        ASSERT_TRUE(*disk.inodes[k].current == converted(originals[k])) << paths[k] << " " << out;
    ASSERT_TRUE(journal_names().empty());
    int syncs = 0; // the batch is durable at one point, not file by file
    for (std::size_t s = 1; s < run_states.size(); s++)
        syncs += pending_writes(run_states[s]) == 0 && pending_writes(run_states[s - 1]) > 0;
    if (sync_fs_works) {
        EXPECT_LE(syncs, 3) << "the batch was flushed more often than journal, samples, headers";
    }

    std::mt19937 rng(777);
    std::map<std::string, int> tally;
    for (std::size_t s = 0; s < run_states.size(); s++)
        for (const Cut &c : cuts_of(run_states[s], rng, 6)) {
            std::string where = "crash after change " + std::to_string(s) + ", " + c.what;
            bool torn_write = std::find(c.writes.begin(), c.writes.end(), torn) != c.writes.end();
            disk = after_cut(run_states[s], c);
            handles.clear();
            std::vector<Bytes> before;
            for (std::size_t k = 0; k < paths.size(); k++)
                before.push_back(*disk.inodes[k].current);
            out = run(false, &outcome, paths);
            bool all_whole = true;
            for (std::size_t k = 0; k < paths.size(); k++) {
                const Bytes &after = *disk.inodes[k].current;
                std::string p = "\n<" + paths[k] + "> was left half-converted by an interrupted run";
                if (out.find(p + " and cannot be restored") != std::string::npos ||
                    out.find(p + " and its journal is missing") != std::string::npos) {
                    EXPECT_TRUE(after == before[k]) << where << ": refused " << paths[k] << " was changed";
                    EXPECT_TRUE(torn_write) << where << ": refused " << paths[k] << " though no write was torn";
                    all_whole = false;
                    tally["refused"]++;
                } else if (after == originals[k]) {
                    tally[out.find(p + "; restored") != std::string::npos ? "restored" : "original"]++;
                } else {
                    EXPECT_TRUE(after == converted(originals[k])) << where << ": " << paths[k] << " is mixed";
                    tally["converted"]++;
                }
            }
            if (all_whole) {
                EXPECT_TRUE(journal_names().empty()) << where << ": the journal stayed beside whole files";
            }
            if (::testing::Test::HasFailure())
                return;
        }
    EXPECT_GT(tally["restored"], 0);
    EXPECT_GT(tally["converted"], 0);
}

} // namespace
