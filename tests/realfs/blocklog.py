"""The block log that the kernel's dm-log-writes target writes, read back,
and the crash states it allows, rebuilt as disk images.

The log (as drivers/md/dm-log-writes.c writes it, all numbers
little-endian): at byte 0 a super block {u64 magic, u64 version, u64
entries, u32 sector size}; from byte `sector size` on, one entry after
another: a header of one sector {u64 sector, u64 sectors, u64 flags, u64
data length} (a mark's text follows inside that sector), then, unless the
entry is a discard or a mark, `sectors` sectors of data.

What the order of the entries means: a plain write is logged only once a
flush has made it durable, just before that flush's entry, in the order
the writes completed; a FUA write is logged as soon as it completes. So
every entry before a flush or FUA entry was on stable storage once that
entry completed, and the plain writes logged just before a flush were in
the disk's volatile cache until then: any part of them may be lost.

The crash states, each the disk as it was at the start plus a part of the
log:
  p<i>     every entry up to flush or FUA entry i (and the whole log);
  d<i>.<k> every entry up to the flush or FUA before i, plus a random part
           (neither none nor all) of the plain writes logged between it
           and i: a power cut while they were still in the cache.
"""
import ctypes
import os
import random
import struct

FLUSH, FUA, DISCARD, MARK, METADATA = 1, 2, 4, 8, 16
MAGIC = 0x6A736677736872
PIECE = 1 << 20


class Entry:
    __slots__ = ("index", "sector", "sectors", "flags", "mark", "data_at")

    def __init__(self, index, sector, sectors, flags, mark, data_at):
        self.index, self.sector, self.sectors = index, sector, sectors
        self.flags, self.mark, self.data_at = flags, mark, data_at

    def is_write(self):
        return not self.flags & (MARK | DISCARD) and self.sectors > 0

    def is_cut(self):
        return bool(self.flags & (FLUSH | FUA))


class Log:
    """The entries of a log file, read once; their data read when applied."""

    def __init__(self, path):
        self.path = path
        # A large buffer: entries are read in order, and in a guest each
        # read of the host's file is a round trip.
        self.f = open(path, "rb", buffering=4 << 20)
        magic, version, n, size = struct.unpack("<QQQI", self.f.read(28))
        if magic != MAGIC or version != 1:
            raise ValueError("%s is not a dm-log-writes log of version 1" % path)
        self.sector_size = size
        self.entries = []
        at = size
        for i in range(n):
            self.f.seek(at)
            head = self.f.read(size)
            sector, sectors, flags, length = struct.unpack_from("<QQQQ", head)
            at += size
            mark = head[32:32 + length].decode(errors="replace") if flags & MARK else None
            data_at = None
            if not flags & DISCARD:
                if sectors and not flags & MARK:
                    data_at = at
                at += sectors * size
            self.entries.append(Entry(i, sector, sectors, flags, mark, data_at))

    def marks_to(self):
        """For each entry, the marks logged up to it, in order."""
        out, so_far = [], ()
        for e in self.entries:
            if e.mark is not None:
                so_far = so_far + (e.mark,)
            out.append(so_far)
        return out

    def index_of(self, mark):
        for e in self.entries:
            if e.mark == mark:
                return e.index
        raise KeyError("no mark %r in %s" % (mark, self.path))


_libc = ctypes.CDLL(None, use_errno=True)


def punch(fd, at, n):
    """Zeros over [at, at + n), as a hole where the file system makes one."""
    keep_size, punch_hole = 1, 2
    if _libc.fallocate(fd, keep_size | punch_hole, ctypes.c_int64(at), ctypes.c_int64(n)) != 0:
        os.pwrite(fd, bytes(n), at)


def apply(log, fd, e):
    """One entry written to the image open as fd (a discard as zeros, and
    pieces of zeros as holes, so that the images stay sparse)."""
    at = e.sector * log.sector_size
    if e.flags & DISCARD:
        punch(fd, at, e.sectors * log.sector_size)
    elif e.data_at is not None:
        log.f.seek(e.data_at)
        data = log.f.read(e.sectors * log.sector_size)
        for k in range(0, len(data), PIECE):
            piece = data[k:k + PIECE]
            if piece.count(0) == len(piece):
                punch(fd, at + k, len(piece))
            else:
                os.pwrite(fd, piece, at + k)


def sparse_copy(src, dst):
    """dst made a copy of src, its data ranges only."""
    size = os.path.getsize(src)
    with open(src, "rb") as fi, open(dst, "wb") as fo:
        fo.truncate(size)
        a, b = fi.fileno(), fo.fileno()
        pos = 0
        while pos < size:
            try:
                start = os.lseek(a, pos, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(a, start, os.SEEK_HOLE)
            n, at = end - start, start
            while n > 0:
                k = os.copy_file_range(a, b, n, at, at)
                if k <= 0:
                    raise OSError("copy_file_range copied nothing")
                n, at = n - k, at + k
            pos = end


def states(log, start, drops, seed):
    """The crash states after entry `start`, in log order: (name, base,
    last, dropped), the image being entries 0..base, then base+1..last but
    those in dropped."""
    rng = random.Random(seed)
    end = len(log.entries) - 1
    cuts = [e.index for e in log.entries[start + 1:] if e.is_cut()]
    if not cuts or cuts[-1] != end:
        cuts.append(end)
    out, prev = [], start
    for c in cuts:
        group = [e.index for e in log.entries[prev + 1:c] if e.is_write()]
        seen = set()
        for k in range(drops if len(group) >= 2 else 0):
            for _ in range(20):
                dropped = frozenset(i for i in group if rng.random() < 0.5)
                if 0 < len(dropped) < len(group) and dropped not in seen:
                    break
            else:
                continue
            seen.add(dropped)
            out.append(("d%d.%d" % (c, k), prev, c - 1, dropped))
        out.append(("p%d" % c, c, c, frozenset()))
        prev = c
    return out


def sample(all_states, cap, seed):
    """At most cap of the states (every one where cap is 0), chosen with the
    seed and kept in log order."""
    if not cap or len(all_states) <= cap:
        return list(all_states)
    keep = sorted(random.Random(seed).sample(range(len(all_states)), cap))
    return [all_states[i] for i in keep]


class Builder:
    """Crash-state images built one after another, in log order, from a
    running image that only moves forward (cur): each state is a sparse
    copy of it plus the entries after its base."""

    def __init__(self, log, size, folder):
        self.log = log
        self.cur = os.path.join(folder, "cur.img")
        self.img = os.path.join(folder, "state.img")
        with open(self.cur, "wb") as f:
            f.truncate(size)
        self.applied = -1

    def build(self, base, last, dropped):
        fd = os.open(self.cur, os.O_RDWR)
        for e in self.log.entries[self.applied + 1:base + 1]:
            apply(self.log, fd, e)
        os.close(fd)
        self.applied = max(self.applied, base)
        sparse_copy(self.cur, self.img)
        fd = os.open(self.img, os.O_RDWR)
        for e in self.log.entries[base + 1:last + 1]:
            if e.index not in dropped:
                apply(self.log, fd, e)
        os.close(fd)
        return self.img
