"""Writes the seed corpus of a fuzz target: for fuzz_convert small
recordings of every kind the file loop tells apart, for fuzz_log (--log)
small logs of every kind of line. Usage: fuzz_seeds.py DIRECTORY [--log]"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adfkit as K  # noqa: E402

SEEDS = [
    K.recording(0, 0),
    K.recording(2048, 0, tail=b"\x01\x02\x03"),
    K.recording(0, 1),
    K.recording(2048, 50, seed=2),
    K.recording(0, 99, tail=b"x"),
    K.recording(0, K.BLOCK),
    K.recording(2048, K.BLOCK + 1, seed=3),
    K.recording(0, -5, words=4),
    K.recording(0, 0x7FFFFFFF, words=10),   # shorter than its header says
    K.recording(0, 100, words=99, tail=b"z"),
    K.recording(0, 20, bpack=b"P"),          # packed
    K.recording(7, 20),                      # unknown coding
    K.recording(-2048, 20),
    K.header(0, 0),                          # the header alone
    K.header(2048, 3)[:97],                  # less than a header
]

RUN = b'{"run":"2024-01-02T03:04:05.000000001Z/42","args":["-y","*.adf"],"version":"1.01","cwd":"/tmp/x"}\n'
CONVERTED = (b'{"run":"2024-01-02T03:04:05.000000001Z/42","path":"bad\\xFF.adf","path_hex":"626164ff2e616466",'
             b'"abs":"/tmp/x/bad\\xFF.adf","abs_hex":"2f746d702f782f626164ff2e616466","outcome":"converted",'
             b'"from":"2s complement","to":"offset binary","words":100,"text":"\\nconverting","volume":2049,'
             b'"index":12,"size":712,"header":"' + K.header(2048, 100).hex().encode() + b'","mtime":17000}\n')
# The same conversion as this build records it: its time before the run and
# its content's hash; and one whose hash is no hash of the record's.
HASHED = CONVERTED.replace(b'"mtime":17000}', b'"mtime":17000,"mtime_before":-5,"hash":"00ff10a0b0c0d0e9"}')
BAD_HASH = HASHED.replace(b'00ff10a0b0c0d0e9', b'00FF10A0B0C0D0E9')
SKIPPED = (b'{"run":"2024-01-02T03:04:05.000000001Z/42","path":"b.adf","abs":"/tmp/x/b.adf","outcome":"skipped",'
           b'"from":"offset binary","words":3,"text":"\\n<b.adf> is already offset binary"}\n')
END = b'{"run":"2024-01-02T03:04:05.000000001Z/42","end":130,"signal":"SIGINT"}\n'
# Two shards of one command written at once, their lines mingled.
SHARD1 = RUN.replace(b'"-y",', b'"-y","-2","--shard=1/2",')
SHARD2 = SHARD1.replace(b"/42", b"/43").replace(b"1/2", b"2/2")
SHARDS = SHARD1 + SHARD2 + CONVERTED.replace(b"/42", b"/43") + CONVERTED + END
# Two shards whose patterns show alike, their bytes in args_hex.
HEX2 = SHARD2.replace(b'"*.adf"]', b'"d\\\\x01/*.adf"]')
HEX1 = SHARD1.replace(b'"*.adf"]', b'"d\\\\x01/*.adf"]').replace(
    b'"version"', b'"args_hex":[null,null,null,"64012f2a2e616466"],"version"')
LOG_SEEDS = [RUN, RUN + CONVERTED, RUN + SKIPPED + CONVERTED + END, RUN + CONVERTED + RUN.replace(b"/42", b"/43"),
             RUN + CONVERTED[:50], b"[]\n", b'{"run":"x"}\n', SHARDS,
             HEX1 + CONVERTED + HEX2 + CONVERTED.replace(b"/42", b"/43"),
             RUN + HASHED + CONVERTED + END, RUN + BAD_HASH]

if __name__ == "__main__":
    os.makedirs(sys.argv[1], exist_ok=True)
    logs = sys.argv[2:] == ["--log"]
    for i, data in enumerate(LOG_SEEDS if logs else SEEDS):
        with open(os.path.join(sys.argv[1], "seed%02d.%s" % (i, "log" if logs else "adf")), "wb") as f:
            f.write(data)
