#!/usr/bin/env bash
# scripts/run's build from a fresh build folder builds the products alone: the build log names
# the programs' and the page's targets and no test, benchmark or fuzzer. Make is asked what it
# would do (MAKEFLAGS=nk), so only configuring runs for real: a few seconds, in the CTest run
# of the Linux build.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Configured first without the warning flags (the compiler checks need a real make), so that
# the cache shows whether scripts/run sets scripts/test's.
cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configure"; }
# A dry run stops where a step needs an earlier one's real output (a library to link): -k goes
# on past it, and its status says nothing.
QORVA_BUILD_DIR="$work/build" MAKEFLAGS=nk "$root/scripts/run" --build-only >"$work/log" 2>&1 || true
grep -q '^\[run\] packages in place in [0-9]* s$' "$work/log" || { cat "$work/log"; fail "no time for the packages"; }
grep -q '^QORVA_WERROR:BOOL=ON$' "$work/build/CMakeCache.txt" || fail "not scripts/test's warnings"
# The targets the log says it builds: "Building CXX object <folder>/CMakeFiles/<target>.dir/...".
grep -o 'CMakeFiles/[^/]*\.dir/' "$work/log" | sed 's|CMakeFiles/||; s|\.dir/||' | sort -u >"$work/targets"
[ -s "$work/targets" ] || { cat "$work/log"; fail "the log names no target"; }
for wanted in QORVA qorva-scan qorva_junk_cleaner_program qorva_memory_cleaner_program qorva_ui; do
  grep -qx "$wanted" "$work/targets" || { cat "$work/targets"; fail "$wanted is not built"; }
done
if grep -E '(_test|_tests|bench|fuzz|gtest|gmock)' "$work/targets"; then
  fail "a test, benchmark or fuzzer is built"
fi
echo "scripts/run builds $(wc -l <"$work/targets") targets, none of them a test, benchmark or fuzzer"
