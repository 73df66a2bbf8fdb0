#!/usr/bin/env bash
# The junk cleaner's removal of 100,000 small files against `rm -rf` on an identical tree, and
# its get_size against `du -sb`, in the same run. Prints the medians and their ratios.
#   bench/tools/run.sh [build-dir]    (FILES=100000 RUNS=7 to change the defaults; the trees
#   go under TMPDIR, so TMPDIR=/dev/shm compares the two without the disk in between)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
bin="$build/bench/tools/qorva-bench-tools"
[ -x "$bin" ] || { echo "build qorva-bench-tools first: $bin is missing" >&2; exit 2; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/bootstrap installs it)" >&2; exit 2; }
files="${FILES:-100000}"
runs="${RUNS:-7}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
tree="$work/tree"

echo "removal of $files small files ($runs runs each, a fresh tree before every run)"
hyperfine --style basic --runs "$runs" -N \
  --prepare "sh -c 'rm -rf $tree; $bin make-tree $tree $files; sync'" \
  --export-json "$work/remove.json" \
  -n "rm -rf" "rm -rf $tree" \
  -n "junk cleaner" "$bin remove $tree" >&2

"$bin" make-tree "$tree" "$files"
ours="$("$bin" size "$tree")"
theirs="$(find "$tree" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')"
echo "get_size gives $ours bytes; the files' lengths by find add up to $theirs"
[ "$ours" = "$theirs" ] || { echo "get_size disagrees" >&2; exit 1; }

echo "measuring the same tree ($runs runs each, warm cache)"
hyperfine --style basic --runs "$runs" --warmup 2 -N \
  --export-json "$work/size.json" \
  -n "du -sb" "du -sb $tree" \
  -n "get_size" "$bin size $tree" >&2

/usr/bin/python3 - "$work/remove.json" "$work/size.json" <<'PY'
import json, sys
for path, peer, ours, goal in ((sys.argv[1], "rm -rf", "junk cleaner", 1.3),
                               (sys.argv[2], "du -sb", "get_size", None)):
    r = {x["command"]: x for x in json.load(open(path))["results"]}
    p, o = r[peer]["median"], r[ours]["median"]
    line = f"{ours}: {o*1000:.1f} ms, {peer}: {p*1000:.1f} ms (medians), ratio {o/p:.2f}x"
    if goal:
        line += f" (goal <= {goal}x: {'met' if o/p <= goal else 'NOT met'})"
    print(line)
PY
