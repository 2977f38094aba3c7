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
// A killed run leaves its writes in the page cache: the runs after a crash
// (the Runs cases) start from that state too, are themselves killed and
// cut, and a third run meets what they leave.
// The worker pool calls the interface from several threads at once: one
// lock makes each call, with the state it records, a single step, and the
// batch and multi-chunk rows run on 4 threads as well as on 1, each of
// their states checked for the order of the flushes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "content.h"
#include "convert.h"
#include "fileloop.h"
#include "journal.h"
#include "output.h"
#include "pool.h"
#include "recovery.h"
#include "recordings.h"
#include "run.h"
#include "samples.h"
#include "scratch.h"
#include "undo.h"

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
    std::string owner = "me";     // "me", or another user
    std::int64_t mtime = 1;       // counts the writes to it, unless a time is set
    // What a power cut keeps of it: the time each write gives is kept at
    // once (the worst case for a time set back), a time set only once a
    // flush of the file system or the setting's own flush carried it.
    std::int64_t mtime_kept = 1;
    std::uint64_t volume = 1;     // the file system it lives on (volume_of its folder)
};

struct NameOp {
    char kind;        // 'c'reate, 'r'ename, 'd'elete
    std::string a, b; // the name; for a rename, from a to b
    int ino;
};

struct Folder {
    std::map<std::string, int> durable, current;
    std::vector<NameOp> pending; // changed since the last flush
    std::int64_t stamp = 1;      // counts the changes of its names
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
// Held by every operation of the interface: the workers of the pool call
// it at once, and each call with the state it records must be one step.
std::mutex sim_lock;
std::set<std::thread::id> sample_writers; // the threads that wrote samples, when recording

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

// Two file systems: the folders under /mnt are on a second one, every
// other folder on the first. A flush of a file system reaches only its own.
std::uint64_t volume_of(const std::string &folder) { return folder.rfind("/mnt", 0) == 0 ? 2 : 1; }

FileId id_of(int ino)
{
    bool known = ino >= 0 && std::size_t(ino) < disk.inodes.size();
    return {known ? disk.inodes[std::size_t(ino)].volume : 1, std::uint64_t(ino)};
}

bool open_file(const char *path, const FileId &expect, OpenedFile *f)
{
    int ino = lookup(path);
    if (ino < 0 || !(id_of(ino) == expect))
        return false;
    f->handle = new_handle(ino);
    f->id = id_of(ino);
    f->size = std::int64_t(disk.inodes[std::size_t(ino)].current->size());
    return true;
}

bool s_open_rw(const char *path, const FileId &expect, bool, OpenedFile *f)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    return open_file(path, expect, f);
}

bool s_open_ro(const char *path, const FileId &expect, bool, OpenedFile *f, bool *writable)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    *writable = true;
    return open_file(path, expect, f);
}

std::size_t s_read_at(filehandle h, std::int64_t offset, void *buf, std::size_t n)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    Handle &hd = handles.at(h);
    hd.pos = offset;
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

std::size_t s_write_at(filehandle h, std::int64_t offset, const void *buf, std::size_t n)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    Handle &hd = handles.at(h);
    hd.pos = offset;
    Inode &in = disk.inodes[std::size_t(hd.ino)];
    if (hd.ino == fail_write_of && writes_seen++ == fail_write_at) { // the disk fills up part-way,
        std::int64_t end = (hd.pos + std::int64_t(n / 3)) / 4096 * 4096; // at a page's end
        n = end > hd.pos ? std::size_t(end - hd.pos) : 0;
    }
    if (n == 0)
        return 0;
    if (recording_states && offset >= sample_offset)
        sample_writers.insert(std::this_thread::get_id());
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    if (in.current.use_count() > 1)
        in.current = std::make_shared<Bytes>(*in.current);
    apply(*in.current, hd.pos, p, n);
    in.pending.push_back({hd.pos, std::make_shared<Bytes>(p, p + n)});
    in.mtime_kept = ++in.mtime;
    hd.pos += std::int64_t(n);
    changed();
    return n;
}

bool s_close(filehandle h)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    handles.erase(h);
    return true;
}

bool s_size(filehandle h, std::int64_t *size)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    *size = std::int64_t(disk.inodes[std::size_t(handles.at(h).ino)].current->size());
    return true;
}

bool s_mtime(filehandle h, std::int64_t *t)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    *t = disk.inodes[std::size_t(handles.at(h).ino)].mtime;
    return true;
}

void make_durable(Inode &in)
{
    in.durable = std::make_shared<Bytes>(*in.current);
    in.pending.clear();
}

long set_mtime_fails_at = -1; // the n-th setting of a time fails
long mtimes_set;

// A durable setting flushes the file's data too (fsync).
bool s_set_mtime(filehandle h, std::int64_t t, bool durable)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    if (mtimes_set++ == set_mtime_fails_at)
        return false;
    Inode &in = disk.inodes[std::size_t(handles.at(h).ino)];
    in.mtime = t;
    if (durable) {
        make_durable(in);
        in.mtime_kept = t;
    }
    changed();
    return true;
}

// A failed flush leaves its writes pending: some may reach the disk yet.
bool s_flush(filehandle h)
{
    std::lock_guard<std::mutex> hold(sim_lock);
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
    f.stamp++;
    changed();
}

std::map<folderhandle, std::string> folder_handles;
folderhandle next_folder = 10;

const std::string &folder_of(folderhandle d) { return folder_handles.at(d); }

bool s_open_folder(const char *path, folderhandle *d)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    std::string p = path;
    if (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (!disk.folders.count(p))
        return false;
    folder_handles[next_folder] = p;
    *d = next_folder++;
    return true;
}

void s_close_folder(folderhandle d)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    folder_handles.erase(d);
}

// The volume of its files, an index of its own for each folder.
bool s_folder_id(folderhandle d, FileId *id)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    *id = {volume_of(folder_of(d)), (1u << 30) + std::hash<std::string>()(folder_of(d)) % (1u << 30)};
    return true;
}

bool s_path_folder_id(const char *path, FileId *id)
{
    folderhandle d;
    if (!s_open_folder(path, &d))
        return false;
    bool ok = s_folder_id(d, id);
    s_close_folder(d);
    return ok;
}

std::int64_t s_folder_stamp(folderhandle d)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    return disk.folders[folder_of(d)].stamp;
}

// No links on this disk.
bool s_resolve_at(folderhandle, const std::string &, folderhandle *to, std::string *, std::string *)
{
    *to = -1;
    return true;
}

bool s_create_at(folderhandle d, const char *name, filehandle *h, FileId *id, bool *denied)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    *denied = false;
    std::string path = folder_of(d) + "/" + name;
    if (lookup(path) >= 0)
        return false;
    disk.inodes.emplace_back();
    disk.inodes.back().volume = volume_of(folder_of(d));
    int ino = int(disk.inodes.size() - 1);
    name_op(folder_of(d), {'c', name, "", ino});
    *h = new_handle(ino);
    *id = id_of(ino);
    return true;
}

bool s_open_at(folderhandle d, const char *name, bool, OpenedFile *f, std::string *owner)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    int ino = lookup(folder_of(d) + "/" + name);
    if (ino < 0)
        return false;
    f->handle = new_handle(ino);
    f->id = id_of(ino);
    f->size = std::int64_t(disk.inodes[std::size_t(ino)].current->size());
    if (owner)
        *owner = disk.inodes[std::size_t(ino)].owner;
    return true;
}

bool s_stat_at(folderhandle d, const char *name, EntryInfo *e)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    int ino = lookup(folder_of(d) + "/" + name);
    if (ino < 0)
        return false;
    e->regular = true;
    e->id = id_of(ino);
    e->size = std::int64_t(disk.inodes[std::size_t(ino)].current->size());
    e->stamp = disk.inodes[std::size_t(ino)].mtime;
    e->owner = disk.inodes[std::size_t(ino)].owner;
    return true;
}

bool s_scan_folder(folderhandle d, std::vector<FolderName> *names)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    for (const auto &e : disk.folders[folder_of(d)].current)
        names->push_back({id_of(e.second).index, e.first});
    return true;
}

bool s_trusts(const std::string &owner, const std::string &of) { return owner == "me" || (!of.empty() && owner == of); }

bool s_owner_of(filehandle h, std::string *owner)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    *owner = disk.inodes[std::size_t(handles.at(h).ino)].owner;
    return true;
}

bool s_rename_at(folderhandle d, const char *from, const char *to)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    if (lookup(folder_of(d) + "/" + from) < 0)
        return false;
    name_op(folder_of(d), {'r', from, to, -1});
    return true;
}

bool s_remove_at(folderhandle d, const char *name)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    if (lookup(folder_of(d) + "/" + name) < 0)
        return false;
    name_op(folder_of(d), {'d', name, "", -1});
    return true;
}

bool s_flush_folder(folderhandle d)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    Folder &f = disk.folders[folder_of(d)];
    f.durable = f.current;
    f.pending.clear();
    changed();
    return true;
}

bool sync_fs_works = true; // false: a system without it (Windows), file by file then

// Everything written on h's file system, and nothing of the other one.
bool s_sync_fs(filehandle h)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    if (!sync_fs_works)
        return false;
    std::uint64_t volume = disk.inodes[std::size_t(handles.at(h).ino)].volume;
    for (Inode &in : disk.inodes)
        if (in.volume == volume) {
            make_durable(in);
            in.mtime_kept = in.mtime;
        }
    for (auto &f : disk.folders)
        if (volume_of(f.first) == volume)
            f.second.durable = f.second.current, f.second.pending.clear();
    changed();
    return true;
}

std::vector<std::string> journals_of(const std::string &folder)
{
    std::vector<std::string> names;
    for (const auto &e : disk.folders[folder].current)
        if (is_journal_name(e.first))
            names.push_back(e.first);
    return names;
}

bool s_list_journals(folderhandle d, std::vector<std::string> *names)
{
    std::lock_guard<std::mutex> hold(sim_lock);
    *names = journals_of(folder_of(d));
    return true;
}

bool s_folder_writable(folderhandle) { return true; }
bool s_set_readers(filehandle, std::uint32_t) { return true; }
bool s_out_of_room() { return false; } // the simulated disk never fills
bool s_free_room(folderhandle, std::int64_t *) { return false; }

constexpr FileOps sim_fileops()
{
    FileOps ops;
    ops.open_rw = s_open_rw;
    ops.open_ro = s_open_ro;
    ops.read_at = s_read_at;
    ops.write_at = s_write_at;
    ops.close = s_close;
    ops.size = s_size;
    ops.mtime = s_mtime;
    ops.set_mtime = s_set_mtime;
    ops.flush = s_flush;
    ops.start_writeback = s_start_writeback;
    ops.lock = s_lock;
    ops.lock_query = s_lock_query;
    ops.sync_fs = s_sync_fs;
    ops.open_folder = s_open_folder;
    ops.close_folder = s_close_folder;
    ops.folder_id = s_folder_id;
    ops.folder_stamp = s_folder_stamp;
    ops.resolve_at = s_resolve_at;
    ops.create_at = s_create_at;
    ops.open_at = s_open_at;
    ops.stat_at = s_stat_at;
    ops.scan_folder = s_scan_folder;
    ops.trusts = s_trusts;
    ops.owner_of = s_owner_of;
    ops.rename_at = s_rename_at;
    ops.remove_at = s_remove_at;
    ops.flush_folder = s_flush_folder;
    ops.list_journals = s_list_journals;
    ops.folder_writable = s_folder_writable;
    ops.set_readers = s_set_readers;
    ops.path_folder_id = s_path_folder_id;
    ops.out_of_room = s_out_of_room;
    ops.free_room = s_free_room;
    return ops;
}

constexpr FileOps sim_ops = sim_fileops();
static_assert(fileops_missing(sim_ops) == nullptr, "the simulator's table lacks a member of FileOps");

// ---- what a power cut leaves

enum Fate : char { lost, kept, torn };

// The fate of every pending write (in order over all files), the 8-byte
// pieces a torn one keeps, which pending name changes survive, and for
// each inode whether a time set and not yet on stable storage survives.
struct Cut {
    std::vector<Fate> writes;
    std::vector<std::vector<bool>> pieces;
    std::vector<bool> names;
    std::vector<bool> times;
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
        fresh.owner = in.owner;
        fresh.volume = in.volume;
        std::size_t i = out.inodes.size();
        fresh.mtime = fresh.mtime_kept = i >= c.times.size() || c.times[i] ? in.mtime : in.mtime_kept;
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
        c.times.assign(d.inodes.size(), f == kept); // the times go with the writes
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
    for (std::size_t i = 0; i < d.inodes.size(); i++)
        if (d.inodes[i].mtime != d.inodes[i].mtime_kept) {
            Cut c = uniform(kept, true, "the time set on inode " + std::to_string(i) + " lost");
            c.times[i] = false;
            cuts.push_back(c);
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
        for (std::size_t i = 0; i < d.inodes.size(); i++) // drawn only where a time is pending
            if (d.inodes[i].mtime != d.inodes[i].mtime_kept)
                c.times[i] = rng() % 2 == 0;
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
// The match of a path on the disk, as the search gives it.
std::vector<Match> sim_find(const std::string &p)
{
    std::vector<Match> ms;
    if (lookup(p) >= 0)
        ms.push_back(Match{p, MatchKind::file, id_of(lookup(p)), true, p.substr(p.rfind('/') + 1)});
    return ms;
}

// With undone set, run_with runs the undo of a log in which a run had
// converted each of these files to what it holds at its start: the same
// inode, size, header and modification time; with hashes, as this build
// records it, also the hash of each file's content and the time it had
// before that run (`before`), which the undo gives it back.
struct UndoOf {
    std::vector<std::string> paths;
    std::vector<Bytes> left;
    std::vector<std::uint64_t> hashes;
    std::int64_t before = 0;
};
const UndoOf *undone;

std::string run_with(const PRMS &switches, FileOutcome *outcome, const std::vector<std::string> &paths)
{
    Run run; // a fresh run
    run.switches = switches;
    std::vector<Match> ms;
    if (undone) {
        LoggedRun log;
        for (std::size_t k = 0; k < undone->paths.size(); k++) {
            LoggedFile f;
            f.path = f.abs = undone->paths[k];
            f.id = id_of(int(k));
            f.size = std::int64_t(undone->left[k].size());
            std::copy_n(undone->left[k].begin(), adh_size, f.header);
            f.mtime = 1; // as a fresh disk has it
            f.hashed = f.before_known = !undone->hashes.empty();
            if (f.hashed)
                f.hash = undone->hashes[k], f.mtime_before = undone->before;
            log.converted.push_back(f);
        }
        undo_take(run.undo, log, true, &ms, sim_find);
    }
    for (const std::string &p : undone ? std::vector<std::string>() : paths)
        ms.push_back(sim_find(p).at(0));
    std::string scratch = scratch_template("crash_test.out");
    char *name = &scratch[0];
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    output_flush();
    int saved = dup(1);
    dup2(fd, 1);
    run_settle(run);
    *outcome = ms.size() == 1 ? handle_match(run, ms[0]) : handle_matches(run, ms);
    if (undone && run.switches.yes)
        census_finish(run.census);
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

std::string run(bool yes, FileOutcome *outcome, const std::vector<std::string> &paths = {path})
{
    return run_with(PRMS{std::int16_t(yes), 0, 0, 0}, outcome, paths);
}

const Bytes &file_bytes() { return *disk.inodes[std::size_t(lookup(path))].current; }

std::vector<std::string> journal_names() { return journals_of(folder); }

// Records every state of a conversion of rec (with the given faults), its
// chunks shared by that many threads.
std::vector<Disk> record_run(const Bytes &rec, bool yes, int threads = 1)
{
    fresh_disk(rec);
    states.assign(1, disk);
    recording_states = true;
    writes_seen = flushes_seen = 0;
    sample_writers.clear();
    pool_set_threads(threads);
    FileOutcome outcome;
    run(yes, &outcome);
    pool_set_threads(1);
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

// Every state of a run that converts the files at paths (inode k holds
// originals[k]) in the order of its flushes: see its definition.
void expect_flush_order(const std::vector<Disk> &run_states, const std::vector<std::string> &paths,
                        const std::vector<Bytes> &originals, const std::string &what, std::int64_t kept_time = 0);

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
        pool_set_threads(1);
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

// A file of more than one chunk is also converted by 4 threads at once.
TEST_F(Crash, APowerCutAtAnyStepOfAConversionLeavesAWholeFileOrSaysWhy)
{
    for (const Shape &sh : shapes)
        for (int threads : {1, 4}) {
            if (threads > 1 && area_bytes(sh.lenpnt) <= std::int64_t(chunk_bytes))
                continue;
            const std::string what = std::string(sh.what) + ", " + std::to_string(threads) + " threads";
            SCOPED_TRACE(what);
            const Bytes original = recording(sh.ictln, sh.lenpnt, sh.tail);
            std::vector<Disk> run_states = record_run(original, true, threads);
            ASSERT_TRUE(file_bytes() == converted(original)) << "the run itself did not convert";
            ASSERT_TRUE(journal_names().empty());
            ASSERT_GT(run_states.size(), 8u);
            if (threads > 1)
                std::printf("[ threads  ] %s: samples written by %zu threads\n", sh.what, sample_writers.size());
            expect_flush_order(run_states, {path}, {original}, what);
            for (const Disk &d : run_states) // no reader of recordings takes a journal for one
                for (const auto &e : d.folders.at(folder).current)
                    if (is_journal_name(e.first) && d.inodes[std::size_t(e.second)].current->size() > 1) {
                        EXPECT_NE('N', (*d.inodes[std::size_t(e.second)].current)[1]) << e.first;
                    }
            std::map<std::string, int> tally = every_cut(original, run_states, 12, what);
            if (sh.lenpnt > 0) { // crashes in the middle are met and put back
                EXPECT_GT(tally["restored"], 0);
            }
            EXPECT_GT(tally["converted"], 0);
            EXPECT_GT(tally["original"], 0);
            // The journal is on disk before the mark, and the mark gone before the journal.
            EXPECT_EQ(0, tally["missing"]);
        }
}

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
    std::map<Recovery, int> seen;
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
        ASSERT_TRUE(fileops->open_rw(path.c_str(), id_of(lookup(path)), true, &looked));
        Header header;
        Match m{path, MatchKind::file, looked.id, true, "rec.adf"};
        std::string name;
        Recovery js;
        {
            ::Run probe; // what it keeps open goes with it
            RunFolder *rf = match_folder(probe.folders, m, &name);
            ASSERT_TRUE(rf != nullptr);
            Recovered met;
            js = recover_file(probe.census, rf, name, looked.handle, looked.id, CensusMode::survey, &header, &met);
        }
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
        case Recovery::none:
            EXPECT_EQ(0u, out.find("\n<" + path + "> is ")) << out;
            if (journal) { // a whole file's journal goes
                EXPECT_TRUE(journal_names().empty());
            }
            break;
        case Recovery::interrupted:
            EXPECT_EQ(0u, out.find(p + "; restored")) << out;
            break;
        case Recovery::missing:
            EXPECT_EQ(0u, out.find(p + " and its journal is missing")) << out;
            break;
        case Recovery::unrestorable:
            EXPECT_EQ(0u, out.find(p + " and cannot be restored")) << out;
            break;
        case Recovery::stranger:
            ADD_FAILURE() << "no stranger wrote a journal here";
            break;
        case Recovery::changed:
            EXPECT_EQ(0u, out.find("\n<" + path + "> has changed since its conversion was interrupted")) << out;
            break;
        case Recovery::restored:
        case Recovery::failed:
            ADD_FAILURE() << "a survey restores nothing";
            break;
        }
        if (HasFailure())
            return;
    }
    for (Recovery js : {Recovery::none, Recovery::interrupted, Recovery::missing, Recovery::unrestorable})
        EXPECT_GT(seen[js], 0) << "state " << int(js) << " never met";
}

// --keep-time where the time cannot be set: at the try before the journal
// the file is refused, said, and nothing is written; after the conversion
// its journal stays, and the next run, finding the file converted beside
// it, gives it its time and removes the journal.
TEST_F(Crash, ATimeThatCannotBeSetIsRefusedFirstAndAfterTheDataLeftToTheNextRun)
{
    const Bytes original = recording(coding_2s, 700, 3);
    PRMS keep = {1, 0, 0, 0};
    keep.keep_time = 1;
    const std::string refused =
        "\n<" + path + "> cannot keep its modification time (only its owner or root may set it), not processing";
    fresh_disk(original);
    disk.inodes[0].mtime = disk.inodes[0].mtime_kept = 5;
    mtimes_set = 0, set_mtime_fails_at = 0; // the try
    FileOutcome outcome;
    EXPECT_EQ(refused, run_with(keep, &outcome, {path}));
    EXPECT_EQ(FileOutcome::failed, outcome);
    EXPECT_TRUE(file_bytes() == original);
    EXPECT_EQ(5, disk.inodes[0].mtime);
    EXPECT_TRUE(journal_names().empty());
    mtimes_set = 0, set_mtime_fails_at = 1; // the time given back
    std::string out = run_with(keep, &outcome, {path});
    set_mtime_fails_at = -1;
    EXPECT_EQ(0u, out.find("\nconverting <" + path + "> to offset binary\n")) << out;
    EXPECT_EQ(FileOutcome::done, outcome);
    EXPECT_TRUE(file_bytes() == converted(original));
    EXPECT_NE(5, disk.inodes[0].mtime);
    EXPECT_EQ(1u, journal_names().size()) << "the journal went though the time was not given back";
    EXPECT_EQ("\n<" + path + "> is already offset binary", run_with(PRMS{1, 0, 1, 0}, &outcome, {path}));
    EXPECT_TRUE(file_bytes() == converted(original));
    EXPECT_EQ(5, disk.inodes[0].mtime);
    EXPECT_EQ(5, disk.inodes[0].mtime_kept);
    EXPECT_TRUE(journal_names().empty());
}

// The recordings of a case, in one folder or several; file k is inode k.
struct Files {
    std::vector<std::string> paths;
    std::vector<Bytes> originals;
};

std::string folder_part(const std::string &p) { return p.substr(0, p.rfind('/')); }

void lay_out(const Files &fs)
{
    disk = Disk();
    handles.clear();
    for (std::size_t k = 0; k < fs.paths.size(); k++) {
        Inode in;
        in.durable = std::make_shared<Bytes>(fs.originals[k]);
        in.current = std::make_shared<Bytes>(fs.originals[k]);
        in.volume = volume_of(folder_part(fs.paths[k]));
        disk.inodes.push_back(in);
        disk.folders[folder_part(fs.paths[k])].durable[fs.paths[k].substr(fs.paths[k].rfind('/') + 1)] = int(k);
    }
    for (auto &f : disk.folders)
        f.second.current = f.second.durable;
}

// Three recordings converted as one batch, their chunks shared by that
// many threads: a crash anywhere leaves each of them whole, or refused
// with nothing changed, and the batch's journal goes once all are whole.
void cut_a_batch(int threads);

TEST_F(Crash, APowerCutInABatchLeavesEveryFileWholeOrSaysWhy)
{
    for (int threads : {1, 4})
        for (bool works : {true, false}) {
            SCOPED_TRACE(std::string(works ? "one flush of the file system" : "file by file") + ", " +
                         std::to_string(threads) + " threads");
            sync_fs_works = works;
            cut_a_batch(threads);
            sync_fs_works = true;
            if (HasFailure())
                return;
        }
}

void cut_a_batch(int threads)
{
    const std::vector<std::string> paths = {"/sim/a.adf", "/sim/b.adf", "/sim/c.adf"};
    const std::vector<Bytes> originals = {recording(coding_2s, 700, 0),
                                          recording(coding_offset, std::int32_t(chunk_bytes / 2) + 300, 1),
                                          recording(coding_2s, 100, 5)};
    lay_out(Files{paths, originals});
    states.assign(1, disk);
    recording_states = true;
    sample_writers.clear();
    pool_set_threads(threads);
    FileOutcome outcome;
    std::string out = run(true, &outcome, paths);
    pool_set_threads(1);
    recording_states = false;
    const std::vector<Disk> run_states = states;
    for (std::size_t k = 0; k < paths.size(); k++)
        ASSERT_TRUE(*disk.inodes[k].current == converted(originals[k])) << paths[k] << " " << out;
    ASSERT_TRUE(journal_names().empty());
    if (threads > 1)
        std::printf("[ threads  ] a batch (%s): samples written by %zu threads\n",
                    sync_fs_works ? "one flush" : "file by file", sample_writers.size());
    expect_flush_order(run_states, paths, originals, "a batch");
    int syncs = 0; // the batch is durable at one point, not file by file
    for (std::size_t s = 1; s < run_states.size(); s++)
        syncs += pending_writes(run_states[s]) == 0 && pending_writes(run_states[s - 1]) > 0;
    if (sync_fs_works) {
        EXPECT_LE(syncs, 4) << "the batch was flushed more often than journal, marks, samples, headers";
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


// ---- a run after a crash, itself crashed, then a third run
//
// A kill -9 leaves the page cache as it was: the next run reads what the
// killed one wrote while none of it is any more durable than before. So a
// recovery run starts from the killed run's state as recorded (current
// bytes, its writes still pending), and from the states a power cut leaves.
// It is recorded in turn and cut at its steps: each cut keeps, drops or
// tears the writes of both runs still pending, in order. A third run meets
// each of those states.

// The journals in a folder of d: ours (also while written) or a stranger's.
std::vector<std::string> journals_owned(const Disk &d, const std::string &f, bool ours, bool with_tmp = true)
{
    std::vector<std::string> names;
    for (const auto &e : d.folders.at(f).current) {
        bool tmp = false;
        if (is_journal_name(e.first) && (d.inodes[std::size_t(e.second)].owner == "me") == ours &&
            journal_file_name(e.first, &tmp) && (with_tmp || !tmp))
            names.push_back(e.first);
    }
    return names;
}

// What a run starts with: a disk, and whether a cut on the way tore a write.
struct Start {
    Disk disk;
    std::uint64_t torn; // the inodes (bit k: inode k) of which a cut tore a write
    std::string what;
};

// The inodes of d of which cut c tears a write.
std::uint64_t tears(const Disk &d, const Cut &c)
{
    std::uint64_t mask = 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < d.inodes.size(); i++)
        for (std::size_t w = 0; w < d.inodes[i].pending.size(); w++, k++)
            if (c.writes[k] == torn)
                mask |= std::uint64_t(1) << (i < 63 ? i : 63);
    return mask;
}

// The killed run's state as it is (if kill), then every cut of it.
std::vector<Start> starts_of(const Disk &d, std::uint64_t torn_before, bool kill, std::mt19937 &rng, int randoms,
                             const std::string &what)
{
    std::vector<Start> v;
    if (kill)
        v.push_back({d, torn_before, what + ", killed"});
    if (randoms >= 0)
        for (const Cut &c : cuts_of(d, rng, randoms))
            v.push_back({after_cut(d, c), torn_before | tears(d, c), what + ", cut: " + c.what});
    return v;
}

// What a run's end may hold beyond a whole file or a refusal of a torn one.
struct Allowed {
    bool retry = false;          // its restore fails: "the next run will try again"
    bool stranger = false;       // a marked file may have only a stranger's journal
    std::vector<bool> cut_off;   // files a damaged journal record leaves without an entry
    std::vector<std::string> may_stay; // journals that may stay beside whole files
    bool restores_original = true; // no run since the first converted anew
    // Times given back: a whole file has time_before as it was, time_after
    // converted (--keep-time: the time it had; an undo: its log's).
    bool timed = false;
    std::int64_t time_before = 1, time_after = 1;
};

// Whether journal j in folder f of d has an entry for file ino, named name.
bool journal_names_file(const Disk &d, const std::string &f, const std::string &j, const std::string &name, int ino)
{
    Disk saved = disk;
    disk = d;
    filehandle h = new_handle(disk.folders.at(f).current.at(j));
    std::vector<JournalEntry> entries;
    journal_entries(h, &entries);
    s_close(h);
    disk = saved;
    for (const JournalEntry &e : entries)
        if (e.name == name || e.id == id_of(ino))
            return true;
    return false;
}

bool says(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

Bytes samples_of(const Bytes &b) { return Bytes(b.begin() + std::min<std::size_t>(b.size(), sample_offset), b.end()); }

// The order of the flushes, in every state a run went through: a file's
// mark only once a journal that names it is on stable storage, under its
// name; a sample changed only once the mark (or the target header) is on
// stable storage; the target header only once every converted sample is;
// the journal gone only once the whole converted file is, and (kept_time
// not 0) its time given back, kept_time, is on stable storage too.
void expect_flush_order(const std::vector<Disk> &run_states, const std::vector<std::string> &paths,
                        const std::vector<Bytes> &originals, const std::string &what, std::int64_t kept_time)
{
    std::vector<bool> journaled(paths.size(), false); // a journal naming the file was seen
    for (std::size_t s = 0; s < run_states.size(); s++) {
        const Disk &d = run_states[s];
        const std::string where = what + ", after change " + std::to_string(s) + ": ";
        for (std::size_t k = 0; k < paths.size(); k++) {
            const std::string f = folder_part(paths[k]), name = paths[k].substr(f.size() + 1);
            const Folder &fo = d.folders.at(f);
            bool named = false, durable = false;
            for (const std::string &j : journals_owned(d, f, true, false)) {
                if (!journal_names_file(d, f, j, name, int(k)))
                    continue;
                int ino = fo.current.at(j);
                named = true;
                auto e = fo.durable.find(j);
                durable = durable ||
                          (e != fo.durable.end() && e->second == ino && d.inodes[std::size_t(ino)].pending.empty());
            }
            journaled[k] = journaled[k] || named;
            const Inode &in = d.inodes[k];
            const Bytes conv = converted(originals[k]);
            ADH now, kept, was;
            adh_decode(in.current->data(), &now);
            adh_decode(in.durable->data(), &kept);
            adh_decode(originals[k].data(), &was);
            const std::int16_t target = was.ictln == coding_2s ? coding_offset : coding_2s;
            if (now.ictln >= coding_mark) {
                EXPECT_TRUE(durable) << where << paths[k] << " marked before its journal is on stable storage";
            }
            if (samples_of(*in.current) != samples_of(originals[k])) {
                EXPECT_NE(was.ictln, kept.ictln)
                    << where << paths[k] << " has samples changed before its mark is on stable storage";
            }
            if (now.ictln == target) {
                EXPECT_TRUE(samples_of(*in.durable) == samples_of(conv))
                    << where << paths[k] << " has its target header before its samples are on stable storage";
            }
            if (journaled[k] && !named) {
                EXPECT_TRUE(*in.durable == conv)
                    << where << "the journal of " << paths[k] << " went before the file was on stable storage";
            }
            if (journaled[k] && !named && kept_time != 0) {
                EXPECT_EQ(kept_time, in.mtime_kept)
                    << where << "the journal of " << paths[k] << " went before its time was on stable storage";
            }
        }
        if (::testing::Test::HasFailure())
            return;
    }
    for (std::size_t k = 0; k < paths.size(); k++) {
        EXPECT_TRUE(journaled[k]) << what << ": " << paths[k] << " was never in a journal";
    }
}

// ---- a checked batch (--check): a file at odds with its header

// A recording whose words all lie in its coding's 12-bit range: the bytes
// of recording() with each word cut to 12 bits (sign-extended for two's
// complement).
Bytes fitting(std::int16_t ictln, std::int32_t lenpnt)
{
    Bytes b = recording(ictln, lenpnt, 0);
    for (std::int32_t w = 0; w < lenpnt; w++) {
        std::size_t at = std::size_t(sample_offset + 2 * w);
        unsigned v = (b[at] | b[at + 1] << 8) & 0x0FFFu;
        if (ictln == coding_2s && v >= 2048)
            v += 0xF000u;
        b[at] = static_cast<unsigned char>(v), b[at + 1] = static_cast<unsigned char>(v >> 8);
    }
    return b;
}

// A -y batch with --check over three files, the last of 16-bit words
// under a two's complement header: in no state the run passes through is
// that file written or named by a journal under its final name (its
// records are cancelled before the commit), the others are converted, and
// a power cut anywhere leaves every file whole, the refused one as it was.
void cut_a_checked_batch(int threads)
{
    const std::vector<std::string> paths = {"/sim/a.adf", "/sim/b.adf", "/sim/c.adf"};
    const std::vector<Bytes> originals = {fitting(coding_2s, std::int32_t(chunk_bytes / 2) + 300),
                                          fitting(coding_offset, 100), recording(coding_2s, 900, 0)};
    lay_out(Files{paths, originals});
    states.assign(1, disk);
    recording_states = true;
    pool_set_threads(threads);
    PRMS checked{1, 0, 0, 0};
    checked.check = 1;
    FileOutcome outcome;
    std::string out = run_with(checked, &outcome, paths);
    pool_set_threads(1);
    recording_states = false;
    const std::vector<Disk> run_states = states;
    EXPECT_EQ(FileOutcome::failed, outcome);
    EXPECT_TRUE(says(out, "\n<" + paths[2] + "> has samples that fit neither coding's 12 bits; not processing")) << out;
    ASSERT_TRUE(*disk.inodes[0].current == converted(originals[0])) << out;
    ASSERT_TRUE(*disk.inodes[1].current == converted(originals[1])) << out;
    ASSERT_TRUE(*disk.inodes[2].current == originals[2]) << out;
    ASSERT_TRUE(journal_names().empty());
    bool journaled = false; // some state holds the batch's journal, naming a.adf
    for (std::size_t s = 0; s < run_states.size(); s++) {
        const Disk &d = run_states[s];
        ASSERT_TRUE(*d.inodes[2].current == originals[2] && d.inodes[2].pending.empty() && d.inodes[2].mtime == 1)
            << "c.adf written by change " << s;
        for (const auto &e : d.folders.at(folder).current)
            if (is_journal_name(e.first)) {
                journaled = journaled || journal_names_file(d, folder, e.first, "a.adf", 0);
                ASSERT_FALSE(journal_names_file(d, folder, e.first, "c.adf", 2)) << "a journal names c.adf at " << s;
            }
    }
    EXPECT_TRUE(journaled);
    expect_flush_order(run_states, {paths[0], paths[1]}, {originals[0], originals[1]}, "a checked batch");

    std::mt19937 rng(2323);
    std::map<std::string, int> tally;
    for (std::size_t s = 0; s < run_states.size(); s++)
        for (const Cut &c : cuts_of(run_states[s], rng, 4)) {
            std::string where = "crash after change " + std::to_string(s) + ", " + c.what;
            disk = after_cut(run_states[s], c);
            handles.clear();
            out = run(false, &outcome, paths);
            for (std::size_t k = 0; k < 2; k++) {
                const Bytes &after = *disk.inodes[k].current;
                bool whole = after == originals[k] || after == converted(originals[k]);
                bool refused_torn = says(out, "\n<" + paths[k] + "> was left half-converted by an interrupted run and");
                EXPECT_TRUE(whole || refused_torn) << where << ": " << paths[k] << " is mixed";
                tally[after == originals[k] ? "original" : "converted"]++;
            }
            EXPECT_TRUE(*disk.inodes[2].current == originals[2]) << where << ": c.adf was changed";
            if (::testing::Test::HasFailure())
                return;
        }
    EXPECT_GT(tally["original"], 0);
    EXPECT_GT(tally["converted"], 0);
}

TEST_F(Crash, ACheckedBatchNeverWritesAFileAtOddsWithItsHeader)
{
    for (int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        cut_a_checked_batch(threads);
        if (HasFailure())
            return;
    }
}


// A write that fails part-way, then the undo; a flush that fails, then the
// undo by the journal. A crash anywhere in them leaves a whole file too.

// Judges every file of fs after a run that met `met` and said `out`; what
// it found of each, for the tally.
std::vector<std::string> judge_files(const Files &fs, const Disk &met, const std::string &out,
                                     std::uint64_t torn_writes, const Allowed &al, const std::string &where)
{
    std::vector<std::string> found;
    std::map<std::string, bool> folder_whole;
    for (std::size_t k = 0; k < fs.paths.size(); k++) {
        const std::string &path_k = fs.paths[k], f = folder_part(path_k);
        const Bytes &before = *met.inodes[k].current, &after = *disk.inodes[k].current;
        const std::string p = "\n<" + path_k + ">", half = p + " was left half-converted by an interrupted run";
        std::string o;
        if (says(out, half + " and cannot be restored"))
            o = "unrestorable";
        else if (says(out, half + " and its journal is missing, not processing"))
            o = "missing";
        else if (says(out, p + " has a journal written by another user, not processing"))
            o = "stranger";
        else if (says(out, p + " could not be restored and may be damaged; the next run will try again"))
            o = "retry";
        bool cut_off = k < al.cut_off.size() && al.cut_off[k];
        bool torn_write = (torn_writes >> k) & 1; // a write of this very file
        if (cut_off) {
            EXPECT_TRUE(after == before) << where << ": " << path_k << " was written on the strength of a damaged record";
        }
        if (!o.empty()) {
            folder_whole[f] = false;
            for (const std::string &j : journals_owned(met, f, true, false))
                if (!disk.folders.at(f).current.count(j)) {
                    EXPECT_FALSE(journal_names_file(met, f, j, path_k.substr(f.size() + 1), int(k)))
                        << where << ": the journal of refused " << path_k << " went";
                }
            EXPECT_FALSE(says(out, half + "; restored")) << where << ": " << path_k << " restored and refused: " << out;
            if (o == "retry") {
                EXPECT_TRUE(al.retry) << where << ": " << path_k << " failed to restore without a fault: " << out;
            } else {
                EXPECT_TRUE(after == before) << where << ": refused " << path_k << " was changed";
            }
            if (o == "stranger") {
                EXPECT_TRUE(al.stranger) << where << ": " << path_k << " has no stranger's journal: " << out;
            }
            if (o == "missing") {
                EXPECT_TRUE(torn_write || cut_off) << where << ": " << path_k << " refused though no write was torn: " << out;
            }
            if (o == "unrestorable") {
                EXPECT_TRUE(torn_write) << where << ": " << path_k << " refused though no write was torn: " << out;
            }
        } else if (after == fs.originals[k]) {
            o = says(out, half + "; restored") ? "restored" : "original";
        } else if (says(out, half + "; restored") && after == converted(fs.originals[k])) {
            EXPECT_FALSE(al.restores_original) << where << ": said restored, but " << path_k << " is not as it was";
            o = "restored"; // to what a run with -y had begun from
        } else {
            EXPECT_FALSE(al.restores_original && says(out, half + "; restored"))
                << where << ": said restored, but " << path_k << " is not as it was";
            EXPECT_TRUE(after == converted(fs.originals[k])) << where << ": " << path_k << " is mixed; it said " << out;
            o = "converted";
        }
        bool whole = after == fs.originals[k] || after == converted(fs.originals[k]);
        if (al.timed && o != "retry" && o != "stranger" && o != "missing" && o != "unrestorable" && whole) {
            EXPECT_EQ(after == fs.originals[k] ? al.time_before : al.time_after, disk.inodes[k].mtime)
                << where << ": " << path_k << " (" << o << ") has not got its time back; it said " << out;
        }
        if (!folder_whole.count(f))
            folder_whole[f] = true;
        found.push_back(o);
    }
    for (const auto &fw : folder_whole) {
        if (!fw.second)
            continue;
        for (const std::string &j : journals_owned(disk, fw.first, true)) {
            EXPECT_TRUE(std::find(al.may_stay.begin(), al.may_stay.end(), j) != al.may_stay.end())
                << where << ": journal " << j << " stayed beside whole files in " << fw.first << "; it said " << out;
        }
    }
    for (const auto &f : met.folders) // a stranger's journal is never removed nor written
        for (const std::string &j : journals_owned(met, f.first, false)) {
            auto e = disk.folders.at(f.first).current.find(j);
            EXPECT_TRUE(e != disk.folders.at(f.first).current.end()) << where << ": a stranger's journal went";
            if (e != disk.folders.at(f.first).current.end()) {
                EXPECT_TRUE(*disk.inodes[std::size_t(e->second)].current ==
                            *met.inodes[std::size_t(f.second.current.at(j))].current);
            }
        }
    return found;
}

// Everything a run can see of a disk, for meeting each state once.
bool times_matter; // the row gives times back: states that differ in them differ

std::uint64_t seen_key(const Disk &d, std::uint64_t torn_writes)
{
    std::uint64_t h = torn_writes;
    for (const Inode &in : d.inodes)
        h = h * 31 + (in.current->empty() ? 0 : fingerprint(in.current->data(), in.current->size())) +
            (in.owner == "me") + (times_matter ? std::uint64_t(in.mtime) * 977 + std::uint64_t(in.mtime_kept) : 0);
    for (const auto &f : d.folders)
        for (const auto &e : f.second.current)
            h = h * 31 + fingerprint(reinterpret_cast<const unsigned char *>(e.first.data()), e.first.size()) +
                std::uint64_t(e.second);
    return h;
}

// A journal of ours that is committed, in folder f of d; "" if none.
std::string committed_journal(const Disk &d, const std::string &f)
{
    std::vector<std::string> v = journals_owned(d, f, true, false);
    return v.empty() ? "" : v[0];
}

Bytes &writable(Disk &d, int ino)
{
    Inode &in = d.inodes[std::size_t(ino)];
    in.current = std::make_shared<Bytes>(*in.current);
    return *in.current;
}

// Flips a byte of `name` where the journal records it: that file record
// no longer matches its fingerprint. The files from it on are marked cut
// off. False if no committed journal of d records the name.
bool damage_name(Disk &d, const Files &fs, const std::string &name, Allowed *al)
{
    const std::string f = folder_part(fs.paths[0]), j = committed_journal(d, f);
    if (j.empty())
        return false;
    int ino = d.folders.at(f).current.at(j);
    if (!d.inodes[std::size_t(ino)].pending.empty())
        return false;
    Bytes &b = writable(d, ino);
    auto at = std::search(b.begin(), b.end(), name.begin(), name.end());
    if (at == b.end())
        return false;
    std::size_t where = std::size_t(at - b.begin());
    al->cut_off.assign(fs.paths.size(), false);
    for (std::size_t k = 0; k < fs.paths.size(); k++) {
        std::string n = fs.paths[k].substr(f.size() + 1);
        auto e = std::search(b.begin(), b.end(), n.begin(), n.end());
        al->cut_off[k] = e != b.end() && std::size_t(e - b.begin()) >= where;
    }
    b[where + name.size() / 2] ^= 0x20;
    d.inodes[std::size_t(ino)].durable = d.inodes[std::size_t(ino)].current;
    al->may_stay = {j};
    return true;
}

// A stranger's file named name in folder f of d, durable.
void plant(Disk &d, const std::string &f, const std::string &name, const Bytes &bytes)
{
    Inode in;
    in.durable = std::make_shared<Bytes>(bytes);
    in.current = std::make_shared<Bytes>(bytes);
    in.owner = "someone";
    in.volume = volume_of(f);
    d.inodes.push_back(in);
    d.folders[f].current[name] = d.folders[f].durable[name] = int(d.inodes.size() - 1);
}

const std::string planted_name = std::string(journal_prefix) + "ffffffffffffff00";

// A stranger's copy of our journal in each folder, under another name.
bool plant_copy(Disk &d)
{
    bool any = false;
    for (auto &f : d.folders) {
        std::string j = committed_journal(d, f.first);
        if (j.empty())
            continue;
        Bytes copy = *d.inodes[std::size_t(f.second.current.at(j))].current;
        plant(d, f.first, planted_name, copy);
        any = true;
    }
    return any;
}

// A stranger's journal forged to fit every file of fs as it is now: its
// header without the mark as the original, the samples as they are as
// the original units. Trusted, it would put back a marked file's header
// over half-converted samples.
void plant_forgery(Disk &d, const Files &fs)
{
    Disk saved = disk;
    disk = d;
    handles.clear();
    std::map<std::string, Journal> journals;
    std::vector<folderhandle> dirs;
    for (std::size_t k = 0; k < fs.paths.size(); k++) {
        const std::string f = folder_part(fs.paths[k]);
        Bytes look = *disk.inodes[k].current;
        ADH adh;
        adh_decode(look.data(), &adh);
        if (adh.ictln >= coding_mark)
            adh.ictln = adh.ictln - coding_mark == coding_2s ? coding_offset : coding_2s;
        unsigned char raw[adh_size];
        adh_encode(&adh, raw);
        std::copy_n(raw, adh_size, look.begin());
        Inode scratch; // what the forger reads the prints from
        scratch.durable = std::make_shared<Bytes>(look);
        scratch.current = std::make_shared<Bytes>(look);
        disk.inodes.push_back(scratch);
        filehandle h = new_handle(int(disk.inodes.size() - 1));
        if (!journals.count(f)) {
            folderhandle dir;
            ASSERT_TRUE(s_open_folder(f.c_str(), &dir));
            dirs.push_back(dir);
            ASSERT_EQ(JournalWrite::ok, journal_begin(&journals[f], dir));
        }
        ASSERT_EQ(JournalWrite::ok, journal_add(&journals[f], h, id_of(int(k)), fs.paths[k].substr(f.size() + 1).c_str(),
                                                raw, std::int64_t(look.size())));
        s_close(h);
    }
    for (auto &j : journals) {
        ASSERT_EQ(JournalWrite::ok, journal_commit(&j.second));
        int ino = disk.folders[j.first].current.at(j.second.name);
        disk.inodes[std::size_t(ino)].owner = "someone";
    }
    for (folderhandle dir : dirs)
        s_close_folder(dir);
    d = disk;
    disk = saved;
}

// Our journals gone from every folder of d, as if never kept.
bool lose_ours(Disk &d)
{
    bool any = false;
    for (auto &f : d.folders)
        for (const std::string &j : journals_owned(d, f.first, true)) {
            f.second.current.erase(j);
            f.second.durable.erase(j);
            any = true;
        }
    return any;
}

// What happens to the state a recovery run starts from.
// "alone": our own journals are lost, only the stranger's remains.
// "renamed": the last file is given another name in its folder that sorts
// after every other, as a user may rename a crashed recording.
// "copied": the first file is copied, as it is, to a new file of its folder
// (a backup before trying again); the second run does not name the copy,
// the third one does.
enum class Plant { none, damaged_name, stranger_copy, stranger_copy_alone, forgery, forgery_alone, renamed, copied };

// A copy of the file of inode 0 at path in d (durable at once): its inode.
int copy_first(Disk &d, const std::string &path)
{
    Inode in;
    in.durable = std::make_shared<Bytes>(*d.inodes[0].current);
    in.current = std::make_shared<Bytes>(*d.inodes[0].current);
    d.inodes.push_back(in);
    const std::string f = folder_part(path);
    d.folders.at(f).current[path.substr(f.size() + 1)] = d.folders.at(f).durable[path.substr(f.size() + 1)] =
        int(d.inodes.size() - 1);
    return int(d.inodes.size() - 1);
}

// The files of fs with the last one renamed so in d (durable at once).
Files rename_last(Disk &d, const Files &fs)
{
    Files now = fs;
    std::string &p = now.paths.back();
    const std::string f = folder_part(p), from = p.substr(f.size() + 1), to = "zz-" + from;
    for (auto *names : {&d.folders.at(f).current, &d.folders.at(f).durable}) {
        auto e = names->find(from);
        if (e != names->end()) {
            (*names)[to] = e->second;
            names->erase(e);
        }
    }
    p = f + "/" + to;
    return now;
}

// A case: the files, the run that is crashed, the run after it (its
// restore made to fail, if asked), what is done to the disk in between.
// A row is made by rerun() and changed by name with the setters, each of
// which returns the row changed: rerun(...).planted(...).on_threads(4).
struct Rerun {
    const char *what = "";       // what the row tests: its name in the output
    Files files;                 // laid out before the first run
    PRMS first{}, second{};      // the switches of the crashed run, and of the run after it
    Plant plant = Plant::none;   // what is done to the disk between them
    std::string damaged;         // for Plant::damaged_name: the name whose record is damaged
    long fail_write = -1;        // the second run's n-th write of file 0 fails (-1: none)
    long fail_flush = -1;        // the second run's n-th flush of file 0 fails (-1: none)
    int randoms1 = 2;            // random cuts of each state of the first run (only_killed: it is
                                 // only killed, never cut)
    int randoms2 = 1;            // random cuts of each state of the second run
    std::size_t every = 1;       // the second run's states cut: every n-th (and its last)
    int threads = 1;             // of the pool, in the first and the second run
    bool no_sync = false;        // the first run's flushes of the file system fail: file by file
    bool undo = false;           // every run is the undo of a log that converted the files to originals
    bool hashed = false;         // ... a log of this build: judged by the hash, the time before given back

    // Each state of the first run cut at first random points, of the
    // second at second, and only every n-th state of the second (and its
    // last) met by a third run.
    Rerun cutting(int first_cuts, int second_cuts, std::size_t every_nth = 1) const
    {
        Rerun r = *this;
        r.randoms1 = first_cuts;
        r.randoms2 = second_cuts;
        r.every = every_nth;
        return r;
    }
    Rerun planted(Plant p, const std::string &damaged_name = "") const
    {
        Rerun r = *this;
        r.plant = p;
        r.damaged = damaged_name;
        return r;
    }
    // The second run's n-th write (from 0) of file 0 fails.
    Rerun failing_write(long n) const
    {
        Rerun r = *this;
        r.fail_write = n;
        return r;
    }
    // The second run's n-th flush (from 0) of file 0 fails.
    Rerun failing_flush(long n) const
    {
        Rerun r = *this;
        r.fail_flush = n;
        return r;
    }
    Rerun on_threads(int n) const
    {
        Rerun r = *this;
        r.threads = n;
        return r;
    }
    Rerun without_fs_sync() const
    {
        Rerun r = *this;
        r.no_sync = true;
        return r;
    }
    Rerun undoing() const
    {
        Rerun r = *this;
        r.undo = true;
        return r;
    }
    Rerun undoing_by_hash() const
    {
        Rerun r = undoing();
        r.hashed = true;
        return r;
    }
};

const int only_killed = -1; // for Rerun::randoms1: the first run is only killed, never cut

// A row: what it tests, its files, the switches of the run that is crashed
// and of the run after it; no plant, no failure, the usual cuts (two of
// each state of the first run, one of each of the second), one thread.
Rerun rerun(const char *what, const Files &files, PRMS first, PRMS second)
{
    Rerun r;
    r.what = what;
    r.files = files;
    r.first = first;
    r.second = second;
    return r;
}

const PRMS declining = {0, 0, 0, 0}, yes = {1, 0, 0, 0};

// The same switches with --keep-time.
PRMS keeping(PRMS p)
{
    p.keep_time = 1;
    return p;
}

const std::int64_t logged_before = 7; // the time an undo's log says a file had before its run

// What a row expects of the times of whole files.
void expect_times(const Rerun &r, Allowed *al)
{
    al->timed = r.first.keep_time || r.hashed;
    al->time_before = 1;
    al->time_after = r.hashed ? logged_before : 1;
}

class Runs : public Crash {
protected:
    std::map<std::string, int> tally;
    std::set<std::uint64_t> met_before;
    Files now; // the files as the second and third runs reach them
    // Plant::copied: the copy's inode and path, and whether a journal of
    // ours named the first file when the second run began.
    int copy_ino = -1;
    std::string copy_path;
    bool copy_journaled = false;

    bool copy_marked(const Disk &d) const
    {
        ADH adh;
        adh_decode(d.inodes[std::size_t(copy_ino)].current->data(), &adh);
        return adh.ictln >= coding_mark;
    }

    // A copy that carries the mark keeps the journal that names the file
    // it was copied from: no run removes it while the copy is marked.
    void expect_copy_kept(const Disk &d, const std::string &where) const
    {
        if (copy_ino < 0 || !copy_journaled || !copy_marked(d))
            return;
        const std::string f = folder_part(copy_path), first = now.paths[0].substr(f.size() + 1);
        bool kept = false;
        for (const std::string &j : journals_owned(d, f, true, false))
            kept = kept || journal_names_file(d, f, j, first, 0);
        EXPECT_TRUE(kept) << where << ": " << copy_path << " is marked, and no journal names " << now.paths[0];
    }

    int count(const std::string &what) const
    {
        auto t = tally.find(what);
        return t == tally.end() ? 0 : t->second;
    } // third runs: each state once

    // The third run, declining, meets d (a state met before only if again).
    std::vector<std::string> third(const Rerun &r, const Disk &d, std::uint64_t torn_writes, const Allowed &al,
                                   const std::string &where, bool again = false)
    {
        if (!met_before.insert(seen_key(d, torn_writes)).second && !again) {
            tally["third: met before"]++;
            return {};
        }
        expect_copy_kept(d, where + ", as the third run met it");
        disk = d;
        handles.clear();
        FileOutcome outcome;
        std::vector<std::string> paths = now.paths;
        if (copy_ino >= 0)
            paths.push_back(copy_path);
        std::string out = run_with(r.undo ? r.second : declining, &outcome, paths);
        Allowed third_al = al;
        third_al.retry = false;
        third_al.restores_original = !r.second.yes;
        if (copy_ino >= 0) { // the copy is in this run: it is whole after it, or refused as it was
            const Bytes &after = *disk.inodes[std::size_t(copy_ino)].current, &orig = now.originals[0];
            bool refused = says(out, "\n<" + copy_path + "> was left half-converted by an interrupted run and");
            EXPECT_TRUE(after == orig || after == converted(orig) ||
                        (refused && after == *d.inodes[std::size_t(copy_ino)].current))
                << where << ": the copy is mixed after the third run: " << out;
            tally[std::string("third: copy ") + (refused ? "refused" : "whole")]++;
            expect_copy_kept(disk, where + ", after the third run");
            third_al.may_stay.clear(); // a journal stays beside whole files only for a copy still marked
            if (copy_marked(disk))
                third_al.may_stay = journals_owned(disk, folder_part(copy_path), true);
        }
        std::vector<std::string> found = judge_files(now, d, out, torn_writes, third_al, where);
        undone_to_the_end(r, found, where, out);
        for (const std::string &o : found)
            tally["third: " + o]++;
        return found;
    }

    // An undo run again finishes the undo: no whole file is left as the
    // logged run had left it (the killed undo's recovery put some back
    // there, and a power cut may keep the time its lost writes gave them).
    void undone_to_the_end(const Rerun &r, const std::vector<std::string> &found, const std::string &where,
                           const std::string &out)
    {
        for (std::size_t k = 0; r.undo && k < found.size(); k++) {
            EXPECT_FALSE(*disk.inodes[k].current == now.originals[k])
                << where << ": " << now.paths[k] << " is not undone (" << found[k] << "): " << out;
        }
    }

    // The second run from st, recorded; then cuts of its states, each met
    // by a third run. Returns what the second run said.
    std::string second(const Rerun &r, Start st, std::mt19937 &rng)
    {
        Allowed al;
        expect_times(r, &al);
        now = r.files;
        switch (r.plant) {
        case Plant::none:
            break;
        case Plant::renamed:
            now = rename_last(st.disk, r.files);
            break;
        case Plant::copied: {
            copy_path = folder_part(r.files.paths[0]) + "/zz-copy.adf";
            copy_ino = copy_first(st.disk, copy_path);
            const std::string f = folder_part(copy_path);
            copy_journaled = false;
            for (const std::string &j : journals_owned(st.disk, f, true, false))
                copy_journaled = copy_journaled || journal_names_file(st.disk, f, j, r.files.paths[0].substr(f.size() + 1), 0);
            al.may_stay = journals_owned(st.disk, f, true); // the second run does not meet the copy
            break;
        }
        case Plant::damaged_name:
            if (!damage_name(st.disk, r.files, r.damaged, &al))
                return "";
            break;
        case Plant::stranger_copy:
        case Plant::stranger_copy_alone:
            if (!plant_copy(st.disk))
                return "";
            al.stranger = r.plant == Plant::stranger_copy_alone;
            if (al.stranger)
                lose_ours(st.disk);
            break;
        case Plant::forgery:
        case Plant::forgery_alone:
            plant_forgery(st.disk, r.files);
            al.stranger = r.plant == Plant::forgery_alone;
            if (al.stranger && !lose_ours(st.disk))
                return "";
            break;
        }
        disk = st.disk;
        handles.clear();
        states.assign(1, disk);
        recording_states = true;
        fail_write_of = r.fail_write >= 0 || r.fail_flush >= 0 ? 0 : -1;
        fail_write_at = r.fail_write;
        fail_flush_at = r.fail_flush;
        writes_seen = flushes_seen = 0;
        pool_set_threads(r.threads);
        FileOutcome outcome;
        std::string out = run_with(r.second, &outcome, now.paths);
        pool_set_threads(1);
        bool fault = (r.fail_write >= 0 && writes_seen > r.fail_write) || (r.fail_flush >= 0 && flushes_seen > r.fail_flush);
        ADH met_header;
        adh_decode(st.disk.inodes[0].current->data(), &met_header);
        if (fault && met_header.ictln < coding_mark) { // a whole file's flush before its journal goes
            fault = false;
            for (const auto &f : st.disk.folders)
                for (const std::string &j : journals_owned(st.disk, f.first, true))
                    al.may_stay.push_back(j);
        }
        fail_write_of = -1;
        fail_write_at = fail_flush_at = -1;
        recording_states = false;
        std::vector<Disk> run_states = states;
        al.retry = fault;
        al.restores_original = !r.second.yes;
        std::string where = std::string(r.what) + ": " + st.what;
        std::vector<std::string> found = judge_files(now, st.disk, out, st.torn, al, where);
        expect_copy_kept(disk, where + ", after the second run");
        undone_to_the_end(r, found, where, out);
        for (const std::string &o : found)
            tally["second: " + o]++;
        if (fault) {
            EXPECT_EQ("retry", found[0]) << where << ": the restore failed, and it said " << out;
        }
        if (al.stranger) // only a marked file is refused for the stranger's journal
            for (std::size_t k = 0; k < found.size(); k++) {
                ADH adh;
                adh_decode(st.disk.inodes[k].current->data(), &adh);
                if (adh.ictln >= coding_mark) {
                    EXPECT_EQ("stranger", found[k]) << where << ": " << out;
                } else {
                    EXPECT_TRUE(found[k] == "original" || found[k] == "converted") << where << ": " << found[k];
                }
            }
        if (HasFailure())
            return out;
        for (std::size_t t = 1; t < run_states.size(); t++) {
            if (t % r.every != 0 && t + 1 != run_states.size())
                continue;
            std::string at = where + "; second run killed after its change " + std::to_string(t);
            bool last = t + 1 == run_states.size();
            std::vector<std::string> then = third(r, run_states[t], st.torn, al, at, last && fault);
            if (last && fault) { // the next run puts it back
                bool back = then.at(0) == "restored" || then.at(0) == "original";
                EXPECT_TRUE(back) << at << ": the next run did not restore it: " << then.at(0);
                tally["second failed to restore, third restored"] += back;
            }
            for (const Cut &c : cuts_of(run_states[t], rng, r.randoms2))
                third(r, after_cut(run_states[t], c), st.torn | tears(run_states[t], c), al,
                      where + "; second run cut after its change " + std::to_string(t) + ": " + c.what);
            if (HasFailure())
                return out;
        }
        return out;
    }

    // Every state of the first run killed and cut, each a second run's start.
    void runs_after(const Rerun &r, const std::vector<Disk> &first_states)
    {
        std::clock_t began = std::clock();
        std::mt19937 rng(4242);
        tally.clear();
        met_before.clear();
        for (std::size_t s = 0; s < first_states.size(); s++) {
            std::string what = "first run after its change " + std::to_string(s);
            for (const Start &st : starts_of(first_states[s], 0, true, rng, r.randoms1, what)) {
                second(r, st, rng);
                if (HasFailure())
                    return;
            }
        }
        std::string seen;
        for (const auto &t : tally)
            seen += "; " + t.first + " " + std::to_string(t.second);
        RecordProperty(r.what, seen);
        std::printf("[ tally    ] %s (%.1f s)%s\n", r.what, double(std::clock() - began) / CLOCKS_PER_SEC, seen.c_str());
    }

    std::vector<Disk> first_run(const Rerun &r)
    {
        lay_out(r.files);
        states.assign(1, disk);
        recording_states = true;
        pool_set_threads(r.threads);
        sync_fs_works = !r.no_sync;
        FileOutcome outcome;
        std::string out = run_with(r.first, &outcome, r.files.paths);
        sync_fs_works = true;
        pool_set_threads(1);
        recording_states = false;
        Allowed al;
        expect_times(r, &al);
        expect_flush_order(states, r.files.paths, r.files.originals, r.what, al.timed ? al.time_after : 0);
        for (std::size_t k = 0; k < r.files.paths.size(); k++) {
            EXPECT_TRUE(*disk.inodes[k].current == converted(r.files.originals[k])) << r.files.paths[k] << " " << out;
            if (al.timed) {
                EXPECT_EQ(al.time_after, disk.inodes[k].mtime) << r.files.paths[k] << " has not got its time back";
            }
            // Each file is in a journal of its own folder, by its name too.
            const std::string f = folder_part(r.files.paths[k]), name = r.files.paths[k].substr(f.size() + 1);
            bool kept = false;
            for (const Disk &d : states)
                for (const std::string &j : journals_owned(d, f, true, false))
                    kept = kept || journal_names_file(d, f, j, name, -1);
            EXPECT_TRUE(kept) << r.files.paths[k] << " was never in a journal of its folder by its name";
        }
        return states;
    }
};


Files batch_of(const std::vector<std::string> &paths)
{
    Files fs;
    fs.paths = paths;
    for (std::size_t k = 0; k < paths.size(); k++)
        fs.originals.push_back(recording(k % 2 ? coding_offset : coding_2s, std::int32_t(300 + 400 * k), k));
    return fs;
}

const Files one_big = {{path}, {recording(coding_2s, std::int32_t(chunk_bytes / 2) + 300, 3)}};
const Files one_small = {{path}, {recording(coding_offset, 700, 0)}};
const Files three = batch_of({"/sim/a.adf", "/sim/b.adf", "/sim/c.adf"});
const Files two_folders = batch_of({"/sim/a.adf", "/sim/b.adf", "/two/c.adf", "/two/d.adf"});
const Files two_file_systems = batch_of({"/sim/a.adf", "/sim/b.adf", "/mnt/c.adf", "/mnt/d.adf"});
// A file of two chunks between two small ones, for the pool's threads.
const Files chunks_in_a_batch = {{"/sim/a.adf", "/sim/b.adf", "/sim/c.adf"},
                                 {recording(coding_2s, 700, 0),
                                  recording(coding_offset, std::int32_t(chunk_bytes / 2) + 300, 1),
                                  recording(coding_2s, 100, 5)}};
const Files long_names = batch_of({"/sim/" + std::string(100, 'm') + ".adf", "/sim/b.adf",
                                   "/sim/" + std::string(251, 'l') + ".adf"});

const Rerun reruns[] = {
    rerun("one file, recovery declining", one_big, yes, declining).cutting(4, 2),
    rerun("one file, recovery with -y", one_small, yes, yes).cutting(3, 1),
    rerun("a batch of three, recovery declining", three, yes, declining).cutting(3, 1),
    rerun("a batch of three, recovery with -y", three, yes, yes).cutting(1, 0, 3),
    rerun("a batch with two chunks on 4 threads, recovery with -y", chunks_in_a_batch, yes, yes)
        .cutting(only_killed, 0, 6)
        .on_threads(4),
    rerun("a batch over two folders", two_folders, yes, declining),
    // the second folder's batch is gathered while the first one's samples
    // are flushed; its marks go with the first one's headers
    rerun("a batch over two folders on 4 threads", two_folders, yes, yes).on_threads(4),
    // the same over two file systems: the first one's flush does not take
    // the second one's marks to the disk
    rerun("a batch over two file systems on 4 threads", two_file_systems, yes, yes).cutting(1, 0, 2).on_threads(4),
    rerun("names of 104 and 255 bytes in a batch", long_names, yes, declining),
    rerun("a damaged name in a batch's journal", three, yes, declining).planted(Plant::damaged_name, "b.adf"),
    rerun("a damaged name in a file's journal", one_small, yes, declining).planted(Plant::damaged_name, "rec.adf"),
    rerun("the restore's first write fails", one_small, yes, declining).failing_write(0),
    rerun("the restore's second write fails", one_big, yes, declining).failing_write(1),
    rerun("the flush of the restored samples fails", one_small, yes, declining).failing_flush(0),
    rerun("the flush of the restored header fails", one_small, yes, declining).failing_flush(1),
    rerun("a stranger's copy of the journal beside it", three, yes, declining).planted(Plant::stranger_copy),
    rerun("a stranger's copy of the journal alone", three, yes, declining).planted(Plant::stranger_copy_alone),
    rerun("a stranger's forgery beside the journal", three, yes, declining).planted(Plant::forgery).cutting(1, 1),
    rerun("a stranger's forgery alone", three, yes, declining).planted(Plant::forgery_alone).cutting(1, 0),
    // found by its identity, wherever it went in its folder; the file met
    // first must not take it for gone
    rerun("a marked file renamed before the next run", three, yes, declining).planted(Plant::renamed),
    // a copy of a crashed file is restored by its journal, which stays
    // while the copy carries the mark
    rerun("a copy made before the next run, which does not name it", three, yes, declining).planted(Plant::copied),
    rerun("a copy made before the next run with -y, which does not name it", one_small, yes, yes)
        .planted(Plant::copied)
        .cutting(3, 1),
    rerun("a file renamed in a batch over two folders, recovery with -y", two_folders, yes, yes)
        .planted(Plant::renamed)
        .cutting(1, 0, 2),
    // each file flushed by itself, in the order of the flushes
    rerun("a batch over two folders on 4 threads, no flush of the file system", two_folders, yes, yes)
        .cutting(1, 0, 2)
        .on_threads(4)
        .without_fs_sync(),
    // the undo of a log, cut anywhere and run again: it finishes
    rerun("an undo of a batch of three, cut and run again", three, yes, yes).undoing(),
    rerun("an undo of a file of a chunk and a part on 4 threads, cut and run again", one_big, yes, yes)
        .cutting(1, 0, 3)
        .on_threads(4)
        .undoing(),
    // --keep-time: every whole file has its time, after a recovery that
    // restores it or finds it converted as well
    rerun("a file of a chunk and a part with --keep-time, recovery declining", one_big, keeping(yes), declining),
    rerun("a batch of three with --keep-time, recovery with -y --keep-time", three, keeping(yes), keeping(yes))
        .cutting(1, 0, 3),
    rerun("a batch over two folders with --keep-time on 4 threads, no flush of the file system, recovery declining",
          two_folders, keeping(yes), declining)
        .cutting(1, 0, 2)
        .on_threads(4)
        .without_fs_sync(),
    // the undo of a log of this build: judged by the hash whatever the
    // times a cut undo left, each file given the time its log records
    rerun("an undo by the hash of a batch of three, cut and run again", three, yes, yes).undoing_by_hash(),
    rerun("an undo by the hash of a file of a chunk and a part on 4 threads, cut and run again", one_big, yes, yes)
        .cutting(1, 0, 3)
        .on_threads(4)
        .undoing_by_hash(),
};

// The hash of each file of fs as it is laid out, as the record of a run
// that left them so would have it.
std::vector<std::uint64_t> hashes_of(const Files &fs)
{
    lay_out(fs);
    std::vector<std::uint64_t> v;
    for (std::size_t k = 0; k < fs.paths.size(); k++) {
        OpenedFile f;
        ADH adh;
        adh_decode(fs.originals[k].data(), &adh);
        std::uint64_t h = 0;
        EXPECT_TRUE(s_open_rw(fs.paths[k].c_str(), id_of(int(k)), true, &f));
        EXPECT_TRUE(content_hash_read(f.handle, f.size, adh.lenpnt, &h));
        s_close(f.handle);
        v.push_back(h);
    }
    return v;
}

// Each row: the first run converts, is killed or cut at every step; a
// second run meets each state, is recorded, killed and cut at its steps;
// a third run meets each of those.
// One row of the table a test of its own, so that the rows run at once.
class EveryRow : public Runs, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(EveryRow, AKilledOrCutRecoveryLeavesTheNextRunAWholeFileOrARefusalOfATornOne)
{
    {
        const Rerun &r = reruns[GetParam()];
        SCOPED_TRACE(r.what);
        UndoOf log{r.files.paths, r.files.originals, {}, 0};
        if (r.hashed)
            log.hashes = hashes_of(r.files), log.before = logged_before;
        undone = r.undo ? &log : nullptr;
        times_matter = r.first.keep_time || r.hashed;
        std::vector<Disk> first_states = first_run(r);
        if (HasFailure())
            undone = nullptr;
        ASSERT_FALSE(HasFailure());
        runs_after(r, first_states);
        undone = nullptr;
        times_matter = false;
        if (HasFailure())
            return;
        bool alone = r.plant == Plant::stranger_copy_alone || r.plant == Plant::forgery_alone;
        if (!alone && !(r.plant == Plant::damaged_name && r.files.paths.size() == 1)) {
            EXPECT_GT(count("third: restored") + count("second: restored"), 0) << "no state needed a restore";
        }
        if (alone) {
            EXPECT_GT(count("second: stranger"), 0);
        }
        if (r.plant == Plant::damaged_name) {
            EXPECT_GT(count("second: missing"), 0) << "no marked file lost its entry";
        }
        if (r.fail_write >= 0 || r.fail_flush >= 0) {
            EXPECT_GT(count("second failed to restore, third restored"), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, EveryRow, ::testing::Range(std::size_t(0), std::size(reruns)));


// A -y batch killed at its last flush: samples and marks durable, the
// target headers only in the page cache. A rerun reads those headers (with
// -y -2 it finds every file "already offset binary"; with -y alone it
// converts them back) and may remove the batch's journal: only once the
// headers it judged by are on stable storage. A power cut at any step of
// the rerun leaves no file at the mark without a journal, and none mixed.
TEST_F(Runs, ARerunAfterABatchKilledAtItsLastFlushLeavesNoMarkWithoutAJournal)
{
    Files fs;
    fs.paths = {"/sim/a.adf", "/sim/b.adf", "/sim/c.adf"};
    for (std::int32_t words : {700, 300, 1100})
        fs.originals.push_back(recording(coding_2s, words, 1));
    const PRMS to_offset = {1, 0, 1, 0};
    const Rerun rows[] = {rerun("the rerun with -y -2", fs, yes, to_offset).cutting(only_killed, 8),
                          rerun("the rerun with -y", fs, yes, yes).cutting(only_killed, 3)};
    for (const Rerun &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<Disk> first_states = first_run(r);
        ASSERT_FALSE(HasFailure());
        tally.clear();
        met_before.clear();
        std::mt19937 rng(5);
        int killed = 0;
        for (std::size_t s = 0; s < first_states.size(); s++) {
            const Disk &d = first_states[s];
            // Every target header written, the marks still what is durable.
            bool headers_cached = true, marks_durable = false;
            for (std::size_t k = 0; k < fs.paths.size(); k++) {
                headers_cached = headers_cached && (*d.inodes[k].current)[3] == 0x08;
                marks_durable = marks_durable || (*d.inodes[k].durable)[3] == 0x48;
            }
            if (!headers_cached || !marks_durable)
                continue;
            killed++;
            std::string out = second(r, {d, 0, "batch killed after its change " + std::to_string(s)}, rng);
            for (std::size_t k = 0; k < fs.paths.size() && r.second._2s2offset; k++) {
                EXPECT_TRUE(says(out, "\n<" + fs.paths[k] + "> is already offset binary")) << out;
            }
            if (HasFailure())
                return;
        }
        EXPECT_GT(killed, 0) << "no state had the target headers only in the page cache";
        EXPECT_EQ(0, count("second: missing") + count("third: missing"));
        if (r.second._2s2offset) { // it writes no file: a torn header is still the mark or the target
            EXPECT_EQ(0, count("second: unrestorable") + count("third: unrestorable"));
        }
        std::string seen;
        for (const auto &t : tally)
            seen += "; " + t.first + " " + std::to_string(t.second);
        std::printf("[ tally    ] %s, %d states killed%s\n", r.what, killed, seen.c_str());
    }
}

} // namespace
