#!/usr/bin/python3
"""What a user writes instead of signflip: numpy maps the sample words of
each recording named on the command line and adds 2048 to them in place
(wrapping, as uint16), or takes it away again, then the header's coding
field follows, and the file is flushed to the disk before the next one.

    numpy_flip.py FILE...

The benchmark runs it with Debian's /usr/bin/python3 and python3-numpy.
"""
import os
import struct
import sys

import numpy as np

SAMPLES_AT = 512  # first sample word
CODINGS = (0, 2048)  # two's complement, offset binary


def flip(path):
    with open(path, "r+b") as f:
        head = f.read(20)
        (coding,) = struct.unpack_from("<h", head, 2)
        (words,) = struct.unpack_from("<i", head, 16)
        if head[1:2] != b"N" or coding not in CODINGS:
            print(f"{path}: not a plain recording, left alone", file=sys.stderr)
            return False
        if words > 0:
            samples = np.memmap(f, dtype="<u2", mode="r+", offset=SAMPLES_AT, shape=(words,))
            samples += np.uint16(2048 if coding == 0 else 65536 - 2048)
            # Unmapped without flush(): the one fdatasync below writes the
            # mapped pages too, so each file costs one flush, as signflip's.
            del samples
        f.seek(2)
        f.write(struct.pack("<h", 2048 - coding))
        f.flush()
        os.fdatasync(f.fileno())
    return True


def main(paths):
    ok = True
    for path in paths:
        ok = flip(path) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
