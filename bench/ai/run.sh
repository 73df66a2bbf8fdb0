#!/bin/bash
# Benchmarks of the AI detector, each against a peer in the same run:
#  - the feature vector over a 50 MiB file on one thread (GB/s), against `openssl dgst -sha256`
#    over the same file, and the vectorised run counter against the scalar one;
#  - scoring on one shared session from 1 and 8 threads, with the detector's session options
#    and with the defaults.
# Usage: bench/ai/run.sh [build-dir]   (the build folder holding bench/ai/qorva-bench-ai)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
bin="$build/bench/ai/qorva-bench-ai"
model="$build/demo/Engine/Brelm Model.onnx"
python="${QORVA_PYTHON:-/usr/bin/python3}"
[ -x "$bin" ] || { echo "no $bin: build the qorva-bench-ai target first" >&2; exit 2; }
[ -f "$model" ] || { echo "no demo model in $build/demo: build qorva_demo_data first" >&2; exit 2; }
command -v openssl >/dev/null || { echo "openssl is needed as the peer" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/qorva-bench-ai.XXXXXX")"
trap 'rm -rf "$work"' EXIT
size=52428800

# Three kinds of content: text with some multi-byte characters, executables as they come,
# and random bytes (about half of them outside ASCII, the hardest case for the decoder).
"$python" - "$work/text.txt" "$size" <<'PY'
import random, sys
r = random.Random(1)
words = ["int", "return", "static", "const", "qorva::scan", "path/to/file.txt", "x86_64",
         "0x7fff", "\u65e5\u672c\u8a9e", "\u00e9", "\u2014"]
seps = [" ", "\n", "(", ");", " = "]
out, n = [], 0
while n < int(sys.argv[2]):
    w = (r.choice(words) + r.choice(seps)).encode()
    out.append(w)
    n += len(w)
open(sys.argv[1], "wb").write(b"".join(out)[: int(sys.argv[2])])
PY
find /usr/bin /usr/lib -maxdepth 1 -type f -size +100k 2>/dev/null | sort | xargs cat 2>/dev/null |
  head -c "$size" >"$work/executables.bin" || true
head -c "$size" /dev/urandom >"$work/random.bin"

best_seconds() {  # best wall time of 5 runs of a command
  local best="" t0 t1 s
  for _ in 1 2 3 4 5; do
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    s=$(( t1 - t0 ))
    if [ -z "$best" ] || [ "$s" -lt "$best" ]; then best=$s; fi
  done
  echo "$best"
}

echo "== feature vector, one thread, 50 MiB files (GB/s; best of 5) =="
printf "%-16s %9s %9s %9s %9s %12s %14s\n" file product vector scalar sha256 product/sha vector/scalar
for f in text.txt executables.bin random.bin; do
  path="$work/$f"
  [ "$(stat -c %s "$path")" -eq "$size" ] || { echo "skipping $f (short)"; continue; }
  cat "$path" >/dev/null  # into the page cache
  ns=$(best_seconds openssl dgst -sha256 "$path")
  sha=$(awk -v b="$size" -v ns="$ns" 'BEGIN { printf "%.3f", b / ns }')
  product=$("$bin" features "$path" product 5)
  vector=$("$bin" features "$path" vector 5)
  scalar=$("$bin" features "$path" scalar 3)
  printf "%-16s %9s %9s %9s %9s %11.2fx %13.2fx\n" "$f" "$product" "$vector" "$scalar" "$sha" \
    "$(awk -v a="$product" -v b="$sha" 'BEGIN { print a / b }')" \
    "$(awk -v a="$vector" -v b="$scalar" 'BEGIN { print a / b }')"
done
echo "(sha256 is openssl dgst -sha256 as a whole process, start-up included)"
echo
echo "== scoring on one shared session (demo model, 2 s per line) =="
"$bin" sessions "$model" 2 | grep -v '^\['
