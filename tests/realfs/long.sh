#!/usr/bin/env bash
# The longer run of the power-cut stage: every crash state of every
# workload on every file system (four states a flush group with part of
# its writes lost), and the NFS checks; its table goes to
# build/realfs/long-results.json. About 5 minutes on 15 cores.
#   bash tests/realfs/long.sh [BUILD_DIR]   (default build/debug)
set -euo pipefail
cd "$(dirname "$0")/../.."
exec bash tests/realfs_test.sh "${1:-build/debug}" --long
