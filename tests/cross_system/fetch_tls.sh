#!/usr/bin/env bash
# WinHTTP's HTTPS under Wine against a mirror of the Linux build (the Windows build's own test
# mirror has no TLS): the fetch test's case for a mirror of another process, run with it named.
#   fetch_tls.sh <Linux qorva-test-mirror> <Windows platform_http_fetch_test.exe> <wine runner>
set -euo pipefail
mirror="$1" tests="$2" wine_run="$3"
work="$(mktemp -d)"
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -z "${pid:-}" ] || wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The mirror serves until its input ends, which this script holds open.
mkfifo "$work/input"
"$mirror" "$work/mirror" <"$work/input" &
pid=$!
exec 3>"$work/input"
for _ in $(seq 100); do [ -f "$work/mirror/port" ] && break; sleep 0.1; done
[ -f "$work/mirror/port" ] || fail "the mirror did not start"

# Wine's Z: is the Unix root.
status=0
QORVA_TEST_TLS_MIRROR="Z:${work//\//\\}\\mirror" "$wine_run" "$tests" \
  --gtest_filter=FetchTlsTest.AMirrorOfAnotherProcessIsVerified >"$work/out.txt" 2>&1 || status=$?
tr -d '\r' <"$work/out.txt"
[ $status -eq 0 ] || fail "the fetch test ended $status"
grep -q '^\[  PASSED  \] 1 test' <(tr -d '\r' <"$work/out.txt") || fail "the case did not pass"
grep -q 'SKIPPED' <(tr -d '\r' <"$work/out.txt") && fail "the case was skipped"
echo "WinHTTP under Wine fetched over HTTPS from the Linux mirror and refused what it must"
