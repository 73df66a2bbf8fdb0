#!/usr/bin/env bash
# File and download protection's figures, each beside its peer in the same run:
#   latency  close() of a black-listed file to its quarantine (inotify; fanotify as root)
#   burst    20,000 small files written with protection on, against the same writes with it off
#   exec     exec of an unchanged allowed program on a marked mount, against no mark (root)
#   idle     CPU of both guards watching, with nothing happening
# Usage: bench/protection/run.sh [build folder]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-${QORVA_BUILD_DIR:-$here/../../build}}"
bin="$build/bench/protection/qorva-bench-protection"
if [ ! -x "$bin" ]; then
  echo "no $bin: cmake --build $build --target qorva-bench-protection" >&2
  exit 2
fi
"$bin" latency 200
"$bin" burst 20000
"$bin" exec 2000
"$bin" idle 10
