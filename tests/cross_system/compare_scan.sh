#!/usr/bin/env bash
# qorva-scan.exe under Wine gives the Linux build's verdicts, scores and feature vectors on the
# same files: every file of a table checked alone, its feature vector, and the folder scan.
#   compare_scan.sh <Linux qorva-scan> <Windows qorva-scan.exe> <wine runner> <python3>
set -euo pipefail
linux="$1" windows="$2" wine_run="$3" python="$4"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$python" "$here/make_table.py" "$work/table"
cp "$(dirname "$linux")"/samples/* "$work/table/"
(cd "$work/table" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) > "$work/files"

# Each side runs in the table's folder on relative names, so the path texts agree as well.
# Wine's console output may end its lines with CR.
# The Linux side reads no settings of the machine's user (the AI switch, the user's lists).
run_linux() { (cd "$work/table" && XDG_CONFIG_HOME="$work/config" "$linux" "$@") 2>/dev/null || true; }
run_windows() { (cd "$work/table" && "$wine_run" "$windows" "$@") 2>/dev/null | tr -d '\r' || true; }

while IFS= read -r f; do
  a="$(run_linux --json --no-summary "$f")"
  b="$(run_windows --json --no-summary "$f")"
  [ -n "$a" ] || fail "no Linux verdict for $f"
  [ "$a" = "$b" ] || fail "verdicts differ for $f:
  Linux:   $a
  Windows: $b"
  a="$(run_linux --features "$f")"
  b="$(run_windows --features "$f")"
  [ "$a" = "$b" ] || fail "feature vectors differ for $f"
  echo "same: $f: $(run_linux --json --no-summary "$f" | "$python" -c 'import json,sys; j=json.loads(sys.stdin.read()); print(j["state"], j["engine"], j["score"])')"
done < "$work/files"

# The folder scan: the same threats (names with / on Linux, \ on Windows).
norm() { "$python" -c '
import json, sys
rows = []
for line in sys.stdin:
    j = json.loads(line)
    if "path" in j:
        j["path"] = j["path"].replace("\\", "/")
    rows.append(json.dumps(j, ensure_ascii=False, sort_keys=True))
print("\n".join(sorted(rows)))'; }
a="$(run_linux --json --no-summary . | norm)"
b="$(run_windows --json --no-summary . | norm)"
[ -n "$a" ] || fail "the Linux folder scan found nothing"
[ "$a" = "$b" ] || fail "folder scans differ:
Linux:
$a
Windows:
$b"
echo "the folder scans agree: $(echo "$a" | wc -l) rows"
# Each shard holds the same files on both systems: the hash is of the path below the folder.
for i in 0 1 2; do
  a="$(run_linux --json --no-summary --all-files --shard $i/3 . | norm)"
  b="$(run_windows --json --no-summary --all-files --shard $i/3 . | norm)"
  [ "$a" = "$b" ] || fail "shard $i/3 differs:
Linux:
$a
Windows:
$b"
done
echo "the shards agree"
echo "$(wc -l < "$work/files") files: the same verdicts and feature vectors on both systems"
