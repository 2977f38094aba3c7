"""Writes the seed corpus of the fuzz target: small recordings of every kind
the file loop tells apart. Usage: fuzz_seeds.py DIRECTORY"""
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

if __name__ == "__main__":
    os.makedirs(sys.argv[1], exist_ok=True)
    for i, data in enumerate(SEEDS):
        with open(os.path.join(sys.argv[1], "seed%02d.adf" % i), "wb") as f:
            f.write(data)
