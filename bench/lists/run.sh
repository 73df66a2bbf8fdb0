#!/usr/bin/env bash
# Hash-list benchmarks against ClamAV's clamscan, openssl and sha256sum, in one run.
#   bench/lists/run.sh [BUILD_DIR] [bench_lists options]
# Builds nothing: BUILD_DIR (default build/) must hold a built bench_lists.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
[ $# -gt 0 ] && shift
bin="$build/bench/lists/bench_lists"
if [ ! -x "$bin" ]; then
  echo "no $bin: build the project first (scripts/test or cmake --build)" >&2
  exit 1
fi
for tool in clamscan openssl sha256sum; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/bootstrap" >&2; exit 1; }
done
exec "$bin" "$@"
