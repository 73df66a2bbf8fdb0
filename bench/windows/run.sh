#!/usr/bin/env bash
# The Windows build's folder scan under Wine against the Linux build's on one tree held in page
# cache: qorva-scan.exe (wine64, a wineserver kept for the run) and qorva-scan, each on its own
# demo install, three runs each, the median compared. Wine's own cost is part of the figure;
# the start of the program alone (--version) is reported beside it.
#   bench/windows/run.sh [--files N] [--gb G]   (the tree's options, bench/scan/README.md)
# Needs the two builds scripts/test --windows makes (build/ and build-windows/).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
QORVA_BOOTSTRAP_ARGS=(--windows)
source "$root/scripts/env.sh"
source "$root/scripts/wine-env.sh"
linux="$root/build" windows="$root/build-windows"
cmake --build "$linux" -j"$(nproc)" --target qorva-scan bench_scan_tree qorva_demo_data >/dev/null
cmake --build "$windows" -j"$(nproc)" --target qorva-scan qorva_demo_data >/dev/null
qorva_wine_start
work="$(mktemp -d "${TMPDIR:-/tmp}/qorva-bench-windows-XXXXXX")"
trap 'rm -rf "$work"; qorva_wine_stop' EXIT

[ $# -gt 0 ] || set -- --files 4000 --gb 0.5
"$linux/bench/scan/bench_scan_tree" "$work" "$@" >/dev/null
cat $(find "$work/tree" -type f) >/dev/null  # into page cache

median() { sort -n | sed -n "$((($1 + 1) / 2))p"; }
timed() {  # runs the command three times, prints the median wall time in ms
  for _ in 1 2 3; do
    local start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    echo $((($(date +%s%N) - start) / 1000000))
  done | median 3
}
files=$(find "$work/tree" -type f | wc -l)
l=$(timed "$linux/demo/qorva-scan" --all-files "$work/tree")
w=$(timed "$root/scripts/wine-run" "$windows/demo/qorva-scan.exe" --all-files "Z:$work/tree")
ls=$(timed "$linux/demo/qorva-scan" --version)
ws=$(timed "$root/scripts/wine-run" "$windows/demo/qorva-scan.exe" --version)
echo "folder scan of $files files (--all-files), median of 3:"
echo "  Linux qorva-scan:          $l ms (start alone: $ls ms)"
echo "  qorva-scan.exe under Wine: $w ms (start alone: $ws ms)"
awk -v l="$l" -v w="$w" 'BEGIN { printf "  ratio Windows/Linux: %.2f\n", w / l }'
