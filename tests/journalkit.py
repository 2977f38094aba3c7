"""The journal a run leaves beside its recordings, read and written from
Python: to check what a killed run left, and to forge journals of every kind
a stranger could plant.

The format (all numbers little-endian):
  head, 64 bytes: the magic 89 'S' 'F' 'J' 'R' 'N' 'L' '\\n', the version
    (1), the head size (64), the tag, the creation time in ns, the flags (4
    bytes: 1 if an undo wrote it), zeros, and at 56 the fingerprint of
    bytes 0-55;
  records: type and payload length (4 bytes each), the tag (8), the
    payload, then the fingerprint of everything before it in the record;
    file (1):   number, unit size (512), volume, index, size (8 each),
                lenpnt (4), delta (2), name length (2), the 98 header bytes
                as they were, 6 zeros, the name;
    prints (2): file number, count, first unit, then count fingerprints,
                one for each 512-byte unit of the sample area (the last
                perhaps shorter), at most a chunk (2048 units) a record;
    end (3):    the number of files;
    cancel (4): a file number whose records are void;
    times (5):  file number, 4 zeros, the file's modification time before
                the conversion and the time it gets once converted (8
                bytes each, signed, ns since 1970 on POSIX), right after
                its file record; written only by a run that gives times
                back (--keep-time, an undo).

The hash of a recording's content, as the record (--log=) keeps it, is
content_hash below.
"""
import os
import random
import struct
import time

MAGIC = b"\x89SFJRNL\n"
VERSION = 1
HEAD = 64
UNIT = 512
CHUNK_UNITS = 2048  # the run reads its samples a MiB at a time
PREFIX = ".signflip-journal."
FILE, PRINTS, END, CANCEL, TIMES = 1, 2, 3, 4, 5
FILE_FIXED = 144
SAMPLES_AT = 512
ADH_SIZE = 98

M64 = (1 << 64) - 1
_M = 0x9E3779B97F4A7C15
_LANES = (0x243F6A8885A308D3, 0x13198A2E03707344, 0xA4093822299F31D0, 0x082EFA98EC4E6C89)


def _mix(h):
    h ^= h >> 33
    h = (h * 0xFF51AFD7ED558CCD) & M64
    h ^= h >> 33
    h = (h * 0xC4CEB9FE1A85EC53) & M64
    return h ^ (h >> 33)


def fingerprint(data):
    """The journal's 64-bit fingerprint of the bytes data."""
    n = len(data)
    h = list(_LANES)
    whole = n // 32 * 32
    words = struct.unpack_from("<%dQ" % (whole // 8), data)
    for i in range(0, len(words), 4):
        for l in range(4):
            v = ((h[l] ^ words[i + l]) * _M) & M64
            h[l] = v ^ (v >> 29)
    tail = struct.unpack("<4Q", bytes(data[whole:]).ljust(32, b"\0"))
    for l in range(4):
        h[l] = (((h[l] ^ tail[l]) * _M) & M64) ^ (h[l] >> 31)
    return _mix(h[0] ^ _mix(h[1] ^ _mix(h[2] ^ _mix(h[3] ^ n))))


def shifted(data, delta):
    """data's 16-bit little-endian words plus delta, modulo 65536."""
    n = len(data) // 2
    words = struct.unpack("<%dH" % n, data)
    return struct.pack("<%dH" % n, *((w + delta) & 0xFFFF for w in words))


def unit_prints(area, minus=0):
    """The fingerprint of each 512-byte unit of a sample area, each unit's
    words first lowered by minus (a forger's claim that the area is
    converted). Recordings made by repeating a block repeat their units, so
    each distinct unit is fingerprinted once."""
    seen = {}
    out = []
    for at in range(0, len(area), UNIT):
        u = bytes(area[at:at + UNIT])
        fp = seen.get(u)
        if fp is None:
            fp = seen[u] = fingerprint(shifted(u, -minus) if minus else u)
        out.append(fp)
    return out


# ---- records

UNDO = 1  # a flag of the head: written by an undo


def head(tag, created, flags=0):
    h = bytearray(HEAD)
    h[0:8] = MAGIC
    struct.pack_into("<IIQQI", h, 8, VERSION, HEAD, tag, created, flags)
    struct.pack_into("<Q", h, 56, fingerprint(bytes(h[:56])))
    return bytes(h)


def record(kind, tag, payload):
    r = struct.pack("<IIQ", kind, len(payload), tag) + payload
    return r + struct.pack("<Q", fingerprint(r))


def file_payload(f):
    """f: a dict with number, volume, index, size, lenpnt, delta, raw (98
    bytes) and name (bytes); unit, if given, replaces the unit size."""
    return (struct.pack("<IIQQQiHH", f["number"], f.get("unit", UNIT), f["volume"], f["index"],
                        f["size"], f["lenpnt"], f["delta"] & 0xFFFF, len(f["name"]))
            + f["raw"] + bytes(6) + f["name"])


def prints_payloads(number, prints):
    for first in range(0, len(prints), CHUNK_UNITS):
        part = prints[first:first + CHUNK_UNITS]
        yield struct.pack("<IIQ", number, len(part), first) + struct.pack("<%dQ" % len(part), *part)


def build(tag, created, files, flags=0):
    """A whole journal as a run writes it: the head, then for each file its
    file record, its times (if the dict has "times": (before, after)) and
    its prints, then the end."""
    out = [head(tag, created, flags)]
    for f in files:
        out.append(record(FILE, tag, file_payload(f)))
        if "times" in f:
            out.append(record(TIMES, tag, struct.pack("<IIqq", f["number"], 0, *f["times"])))
        out.extend(record(PRINTS, tag, p) for p in prints_payloads(f["number"], f["prints"]))
    out.append(record(END, tag, struct.pack("<I", len(files))))
    return b"".join(out)


def parse(data):
    """A journal's bytes as (tag, created, records, files): every record as
    (kind, payload), and the file entries as build takes them. Raises
    ValueError at the first byte that is not as a run writes it."""
    if len(data) < HEAD or data[:8] != MAGIC:
        raise ValueError("no journal head")
    version, size, tag, created = struct.unpack_from("<IIQQ", data, 8)
    flags, = struct.unpack_from("<I", data, 32)
    if (version, size) != (VERSION, HEAD) or flags & ~UNDO or data[36:56] != bytes(20) \
            or struct.unpack_from("<Q", data, 56)[0] != fingerprint(data[:56]):
        raise ValueError("bad journal head")
    at, records, files = HEAD, [], []
    while at < len(data):
        kind, n, rtag = struct.unpack_from("<IIQ", data, at)
        end = at + 16 + n
        if rtag != tag or end + 8 > len(data) \
                or struct.unpack_from("<Q", data, end)[0] != fingerprint(data[at:end]):
            raise ValueError("bad record at %d" % at)
        payload = data[at + 16:end]
        records.append((kind, payload))
        if kind == FILE:
            number, unit, volume, index, fsize, lenpnt, delta, nlen = \
                struct.unpack_from("<IIQQQiHH", payload)
            if unit != UNIT or payload[138:144] != bytes(6) or len(payload) != FILE_FIXED + nlen:
                raise ValueError("bad file record at %d" % at)
            files.append(dict(number=number, volume=volume, index=index, size=fsize, lenpnt=lenpnt,
                              delta=delta, raw=payload[40:138], name=payload[FILE_FIXED:], prints=[]))
        elif kind == TIMES:
            number, zero, before, after = struct.unpack("<IIqq", payload)
            if not files or files[-1]["number"] != number or zero or records[-2][0] != FILE:
                raise ValueError("times out of place at %d" % at)
            files[-1]["times"] = (before, after)
        elif kind == PRINTS:
            number, count, first = struct.unpack_from("<IIQ", payload)
            f = files[-1] if files else None
            if not f or f["number"] != number or first != len(f["prints"]) or len(payload) != 16 + 8 * count:
                raise ValueError("prints out of order at %d" % at)
            f["prints"].extend(struct.unpack_from("<%dQ" % count, payload, 16))
        at = end + 8
    if not records or records[-1][0] != END or records[-1][1] != struct.pack("<I", len(files)):
        raise ValueError("no end record")
    return tag, created, records, files


# ---- forging a journal for recordings on disk

def entry_for(path, number=0, name=None, raw=None, lenpnt=None, delta=None, minus=0, size=None):
    """The file entry a run would write for the recording at path as it is
    now (its identity and size from stat, its current header, the delta
    toward the other coding), each field replaceable; its prints are of
    the units of the area lenpnt gives, each lowered by minus first."""
    st = os.stat(path)
    with open(path, "rb") as f:
        data = f.read()
    hraw = data[:ADH_SIZE] if raw is None else raw
    ictln, = struct.unpack_from("<h", data, 2)
    if lenpnt is None:
        lenpnt, = struct.unpack_from("<i", data, 16)
    if delta is None:
        delta = -2048 if ictln in (2048, 16384) else 2048
    area = data[SAMPLES_AT:SAMPLES_AT + 2 * max(lenpnt, 0)]
    return dict(number=number, volume=st.st_dev, index=st.st_ino,
                size=st.st_size if size is None else size, lenpnt=lenpnt, delta=delta, raw=hraw,
                name=os.path.basename(path).encode() if name is None else name,
                prints=unit_prints(area, minus))


def name_of(tag):
    return "%s%016x" % (PREFIX, tag)


def plant(folder, tag, data, uid=None, gid=None, mode=0o644):
    """Writes journal bytes under the name for tag in folder, owned by
    uid:gid if given; returns its path."""
    path = os.path.join(folder, name_of(tag))
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    if uid is not None:
        os.chown(path, uid, uid if gid is None else gid)
    return path


def journals(folder):
    """The names in folder that begin as a journal's, in any case, sorted."""
    return sorted(n for n in os.listdir(folder) if n.lower().startswith(PREFIX))


def new_tag():
    """A tag for a journal of the test's own."""
    return random.getrandbits(64)


def now_ns():
    """A creation time for a journal made now."""
    return time.time_ns()


# ---- the hash of a recording's content (the record's "hash")

GROUP_UNITS = 2048  # units of a group: a MiB of samples


def _digest(area):
    """The digest of an area: the fingerprint of its groups' digests, each
    the fingerprint of its units' fingerprints (8 bytes each, LE)."""
    prints = unit_prints(area)
    groups = [fingerprint(struct.pack("<%dQ" % len(part), *part))
              for part in (prints[i:i + GROUP_UNITS] for i in range(0, len(prints), GROUP_UNITS))]
    return fingerprint(struct.pack("<%dQ" % len(groups), *groups))


def content_hash(data):
    """The hash of a whole recording as the record writes it (16 hex
    digits): the fingerprint of its size, the fingerprint of its first 512
    bytes, the digest of its sample area (bytes 512 to 512 + 2 lenpnt) and
    the digest of its tail (every byte after that)."""
    lenpnt, = struct.unpack_from("<i", data, 16)
    end = SAMPLES_AT + 2 * max(lenpnt, 0)
    parts = (len(data), fingerprint(data[:SAMPLES_AT]), _digest(data[SAMPLES_AT:end]), _digest(data[end:]))
    return "%016x" % fingerprint(struct.pack("<4Q", *parts))
