#!/usr/bin/env bash
# The console's benchmarks: bridge round trip in-process against a bare HTTP server, then start
# to first paint, round trips from the page and idle CPU / memory against a static server.
#   bench/console/run.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
build="$(cd "$build" && pwd)"
if [ -z "${QORVA_NODE_MODULES:-}" ]; then
  source "$here/../../scripts/env.sh" >/dev/null
fi
cmake --build "$build" --target QORVA qorva_ui qorva_demo_data bench_console_roundtrip >/dev/null
"$build/bench/console/bench_console_roundtrip" 5000
NODE_PATH="$QORVA_NODE_MODULES" node "$here/page_bench.cjs" "$build/demo/QORVA" "$build/demo" 7
