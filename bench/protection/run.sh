#!/usr/bin/env bash
# File and download protection's figures, each beside its peer in the same run:
#   latency  close() of a black-listed file to its quarantine (inotify; fanotify as root)
#   burst    20,000 small files written with protection on, against the same writes with it off
#   exec     exec of an unchanged allowed program on a marked mount, against no mark (root)
#   idle     CPU of both guards watching, with nothing happening
# Usage: bench/protection/run.sh [build folder]
set -euo pipefail
build="${1:-${QORVA_BUILD_DIR:-$(dirname "$0")/../../build}}"
for figure in "latency 200" "burst 20000" "exec 2000" "idle 10"; do
  # shellcheck disable=SC2086
  "$build/bench/protection/qorva-bench-protection" $figure
done
