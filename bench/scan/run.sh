#!/usr/bin/env bash
# The folder scan against its peers in one run over one tree held in page cache: hashing alone
# (sha256sum), clamscan, clamd + clamdscan, and the console's own scan over its bridge.
#   bench/scan/run.sh [BUILD_DIR] [bench_scan options]   (bench/scan/README.md lists them)
# Builds what it runs into BUILD_DIR (default build/); the run's files live in one temporary
# folder, removed at the end.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../../build"
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build="$1"
  shift
fi
export QORVA_BUILD_DIR="$build"
source "$here/../../scripts/env.sh"   # installs the peers when missing
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here/../.." -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target qorva-scan QORVA qorva_ui qorva_demo_data bench_scan >/dev/null
build="$(cd "$build" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/qorva-bench-scan-XXXXXX")"
trap 'rm -rf "$work"' EXIT
# In the background, so that an interrupt of this script ends the run (whose children end
# with it) before the folder goes.
"$build/bench/scan/bench_scan" --demo "$build/demo" --work "$work" "$@" &
driver=$!
trap 'kill -TERM "$driver" 2>/dev/null; wait "$driver"; exit 130' INT TERM
wait "$driver"
