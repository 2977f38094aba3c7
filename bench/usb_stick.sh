#!/usr/bin/env bash
# signflip on a USB stick's speed (bench/usb_stick.py says how), as root:
# builds the release binaries in build/bench and the guest of the
# power-cut tests in build/realfs/guest (tests/realfs/guest.sh: Debian's
# kernel package downloaded and unpacked, never installed), then runs the
# bench. It needs what tests/realfs_test.sh installs (qemu-system-x86,
# busybox-static, cpio, kmod, dosfstools) and about 1.5 GiB under $TMPDIR.
#   bash bench/usb_stick.sh [--runs N] [--cpus N] [--out FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${SIGNFLIP_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DSIGNFLIP_TESTS=OFF >/dev/null
cmake --build build/bench -j "$jobs" --target signflip mkadf ordered_floor >/dev/null
bash tests/realfs/guest.sh build/realfs/guest
exec python3 bench/usb_stick.py --bin build/bench --guest build/realfs/guest "$@"
