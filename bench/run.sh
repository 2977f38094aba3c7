#!/usr/bin/env bash
# The benchmark: builds the release binaries in build/bench, then times
# signflip against I/O floors (dd conv=fsync, syncfloor, rewrite_floor on
# threads, the ordered flushes of ordered_floor, headfloor's header reads,
# pread_floor's reads for --check) and a numpy script, and measures its
# memory and the size of its journals; then a survey beside another user's
# journals (bench/strangers.py).
#   bash bench/run.sh [--tiny] [--cold] [--runs N] [--dir PARENT] [--out FILE] ...
# --cold (as root) drops the page cache before each run and times -y
# against the ordered floor only; the survey is left out then, since it is
# timed in the page cache.
# (bench/bench.py --help lists the options). The full run needs about
# 1.8 GiB in the scratch directory (default under $TMPDIR or /tmp; a real
# disk, not tmpfs, where a flush costs nothing) and
# writes its table to build/bench/results.txt unless told otherwise.
# Needs cmake, g++, Debian's python3 and python3-numpy, and GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${SIGNFLIP_JOBS:-$(nproc 2>/dev/null || echo 2)}

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DSIGNFLIP_TESTS=OFF >/dev/null
cmake --build build/bench -j "$jobs" --target signflip mkadf syncfloor rewrite_floor headfloor ordered_floor pread_floor >/dev/null
/usr/bin/python3 bench/bench.py --bin build/bench "$@"
# A survey beside another user's journals (as root; small with --tiny).
tiny= cold=
for a in "$@"; do
  [ "$a" != --tiny ] || tiny=1
  [ "$a" != --cold ] || cold=1
done
if [ -n "$cold" ]; then
  echo "strangers.py: not run with --cold (it times a survey in the page cache)"
  exit 0
fi
/usr/bin/python3 bench/strangers.py --signflip build/bench/signflip ${tiny:+--tiny}
