#!/usr/bin/env bash
# Quarantine benchmarks: a 50 MiB quarantine against cp --preserve=timestamps + rm of the same
# file, one rewrite of a 10,000-item list, and a batch of 10,000 quarantines against the same
# quarantined one at a time. Usage: bench/quarantine/run.sh [build-dir] [args] (args go to the
# benchmark: --dir FOLDER to measure on another file system, --runs N, --batch FILES).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
[ $# -gt 0 ] && shift
source "$root/scripts/env.sh" >/dev/null
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target qorva-bench-quarantine >/dev/null
exec "$build/bench/quarantine/qorva-bench-quarantine" "$@"
