#!/usr/bin/env bash
# Bundle benchmarks against sort -u and cp, in one run.
#   bench/update/run.sh [BUILD_DIR] [--digests N] [--changes C]
# Builds nothing: BUILD_DIR (default build/) must hold a built bench_bundle and qorva-bundle.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
[ $# -gt 0 ] && shift
bin="$build/bench/update/bench_bundle"
tool="$build/demo/qorva-bundle"
for f in "$bin" "$tool"; do
  [ -x "$f" ] || { echo "no $f: build the project first (scripts/test or cmake --build)" >&2; exit 1; }
done
exec "$bin" "$tool" "$@"
