#!/usr/bin/env bash
# The console under load, each against a peer build in the same run when one is given (today's
# main, say): the page's get_state while a local program floods the console with half-sent
# connections that never show the token (100 and 1,000 kept open, replaced as fast as it can),
# against the same without the flood; then one scan that finds 200,000 threats with the page
# open in headless Chromium (THREATS=N for another count): the console's memory, get_state's
# time during the scan and after, and the page's answer to a click while the rows come and
# after. --windows runs the flood against the Windows build's QORVA.exe under Wine instead
# (build-windows/ as scripts/test --windows leaves it; QORVA_WINE_PREFIX names the prefix).
#   bench/console/load.sh [--windows] [build-dir] [peer-build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
windows=no
if [ "${1:-}" = --windows ]; then windows=yes; shift; fi
build="$(cd "${1:-$root/build}" && pwd)"
[ "$windows" = yes ] && QORVA_BOOTSTRAP_ARGS=(--windows)
source "$root/scripts/env.sh" >/dev/null
consoles() {  # builds the console of each build folder and names it with its install
  for dir in "$@"; do
    cmake --build "$dir" -j"$(nproc)" --target QORVA qorva_ui qorva_demo_data >/dev/null
    echo "$dir/demo/QORVA" "$dir/demo"
  done
}
cmake --build "$build" -j"$(nproc)" --target bench_console_flood >/dev/null
if [ "$windows" = yes ]; then
  source "$root/scripts/wine-env.sh"
  qorva_wine_start
  trap qorva_wine_stop EXIT
  target="$root/build-windows"
  cmake --build "$target" -j"$(nproc)" --target QORVA qorva_ui qorva_demo_data qorva_test_child >/dev/null
  "$build/bench/console/bench_console_flood" --wine "$root/scripts/wine-run" \
    "$target/tests/qorva-test-child.exe" "$target/demo/QORVA.exe" "$target/demo"
  exit
fi
read -r -a args <<<"$(consoles "$build" ${2:+"$(cd "$2" && pwd)"} | tr '\n' ' ')"
"$build/bench/console/bench_console_flood" "${args[@]}"
NODE_PATH="$QORVA_NODE_MODULES" node "$here/threats_bench.cjs" "${THREATS:-200000}" "${args[@]}"
