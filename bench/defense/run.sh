#!/usr/bin/env bash
# The active defense's figures: CPU of the sweeps beside a naive sweep, and the time from the
# start of a black-listed process to its end, as this user and (when root) as nobody.
# Usage: bench/defense/run.sh [build folder]     (QORVA_BENCH_SECONDS: seconds per CPU run)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-${QORVA_BUILD_DIR:-$here/../../build}}"
bin="$build/bench/defense/qorva-bench-defense"
if [ ! -x "$bin" ]; then
  echo "no $bin: cmake --build $build --target qorva-bench-defense" >&2
  exit 2
fi
seconds="${QORVA_BENCH_SECONDS:-10}"

echo "== as $(id -un)"
"$bin" cpu "$seconds"
"$bin" latency 100

if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  cp "$bin" "$tmp/"
  # Libraries in a folder only root may enter are copied beside the program for nobody.
  while read -r lib; do
    [ -n "$lib" ] && ! "${as_nobody[@]}" test -r "$lib" && cp "$lib" "$tmp/"
  done < <(ldd "$bin" | awk '$2 == "=>" && $3 ~ /^\// {print $3}')
  chmod -R a+rX "$tmp"
  mkdir "$tmp/work"
  chown 65534:65534 "$tmp/work"
  echo "== as nobody"
  cd "$tmp"
  LD_LIBRARY_PATH="$tmp" "${as_nobody[@]}" "$tmp/qorva-bench-defense" cpu "$seconds"
  LD_LIBRARY_PATH="$tmp" TMPDIR="$tmp/work" "${as_nobody[@]}" "$tmp/qorva-bench-defense" latency 100
fi
