#!/usr/bin/env bash
# The console's native host under Wine, which has no WebView2 runtime: the real libwebview.dll
# loads and makes no web view, so the page goes to a browser, and the log says which road.
#   webview_fallback_windows.sh browser|edge <QORVA.exe> <recorder.exe> <python>
# browser: no Edge in App Paths; Wine's browser (a recording script) gets the page's address,
#   and a later start opens the page there again.
# edge: App Paths names the recorder as msedge.exe; it gets --app=<address> and a private
#   --user-data-dir that is gone once the console ends.
# Either way the address serves the page from Linux, the page's close ends the console with
# status 0, the token is never logged and no private folder of the run is left behind. Each run
# has a copy of the test prefix and an X display of its own. Exit 77 (skipped) without Xvfb.
set -euo pipefail
road="$1" qorva="$2" recorder="$3" python="$4"
command -v Xvfb >/dev/null || { echo "no Xvfb"; exit 77; }
source "$(dirname "$0")/../../testing/test_support.sh"

qorva_work_folder
qorva_private_wine_prefix
qorva_private_display
fail() {
  echo "FAIL: $*"
  echo "--- console output"
  cat "$work/out.txt" 2>/dev/null || true
  exit 1
}

if [ "$road" = edge ]; then
  wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe' /ve \
    /t REG_SZ /d "$(winepath -w "$recorder")" /f >/dev/null
fi

run_console() {  # output file; the console's process id in $console
  QORVA_PROCESS_SCOPE=none QORVA_TEST_RECORD="$(winepath -w "$work/edge.txt")" \
    /usr/lib/wine/wine64 "$qorva" </dev/null >"$1" 2>&1 &
  console=$!
  pids+=("$console")
}
wait_for_file() {  # file, what
  for _ in $(seq 600); do [ -s "$1" ] && return 0; sleep 0.05; done
  fail "timed out: $2"
}

run_console "$work/out.txt"
if [ "$road" = edge ]; then
  wait_for_file "$work/edge.txt" "Edge started"
  address="$(sed -n 's/^--app=//p' "$work/edge.txt" | head -n1)"
  data_dir="$(sed -n 's/^--user-data-dir=//p' "$work/edge.txt" | head -n1)"
  grep -qx exists "$work/edge.txt" || fail "Edge's profile folder $data_dir was not made"
  [ ! -e "$work/browser.txt" ] || fail "the default browser was opened as well"
else
  wait_for_file "$work/browser.txt" "default browser opened"
  address="$(head -n1 "$work/browser.txt")"
fi
[[ "$address" =~ ^http://127\.0\.0\.1:[0-9]+/index\.html#token=[0-9a-f]{16,}$ ]] ||
  fail "not the page's address: $address"
token="${address##*#token=}"

# The address reaches the served page from Linux; its token opens the bridge.
"$python" - "$address" <<'EOF' || fail "the page's server"
import sys, urllib.request, urllib.error
address = sys.argv[1]
page, token = address.split("#token=")
base = page.rsplit("/", 1)[0]
with urllib.request.urlopen(page, timeout=10) as r:
    assert r.status == 200 and b"<html" in r.read().lower(), "no page"
def post(command, token):
    req = urllib.request.Request(base + "/api/" + command, data=b"[]", method="POST",
                                 headers={"X-Qorva-Token": token, "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
assert post("get_config", "0" * len(token)) == 403, "a wrong token was let in"
assert post("get_config", token) == 200, "the token was refused"
EOF

if [ "$road" = browser ]; then
  # A later start hands over and the running console opens the page again the same way.
  run_console "$work/second.txt"
  for _ in $(seq 300); do kill -0 "$console" 2>/dev/null || break; sleep 0.05; done
  status=0
  wait "$console" || status=$?
  [ "$status" = 0 ] || { cat "$work/second.txt"; fail "the later start ended with $status"; }
  for _ in $(seq 200); do [ "$(wc -l <"$work/browser.txt")" -ge 2 ] && break; sleep 0.05; done
  [ "$(sed -n 2p "$work/browser.txt")" = "$address" ] || fail "the page was not opened again"
  first_console="${pids[-2]}"
else
  first_console="$console"
fi

# Under Wine a console that ends while ONNX Runtime still sets itself up (it probes Direct3D) is
# now and then killed instead of exiting: it loads its engines first.
for _ in $(seq 1200); do grep -qF "[系统] 所有引擎加载完成" "$work/out.txt" && break; sleep 0.05; done
"$python" - "$address" <<'EOF' || fail "the page's close"
import sys, urllib.request
page, token = sys.argv[1].split("#token=")
req = urllib.request.Request(page.rsplit("/", 1)[0] + "/api/close", data=b"[]", method="POST",
                             headers={"X-Qorva-Token": token, "Content-Type": "application/json"})
with urllib.request.urlopen(req, timeout=10) as r:
    assert r.status == 200
EOF
for _ in $(seq 300); do kill -0 "$first_console" 2>/dev/null || break; sleep 0.05; done
kill -0 "$first_console" 2>/dev/null && fail "the console still runs after the page's close"
status=0
wait "$first_console" || status=$?
[ "$status" = 0 ] || fail "the console ended with status $status"

has_line() { grep -qF -- "$1" "$work/out.txt" || fail "no log line: $1"; }
has_line "[系统] 无法创建网页视图，改用 Edge 应用模式打开页面: webview_create"
if [ "$road" = edge ]; then
  has_line "[系统] 已用 Edge 应用模式打开页面"
  ! grep -qF "默认浏览器" "$work/out.txt" || fail "the default browser's road was taken"
  [ ! -e "$(winepath -u "$data_dir")" ] || fail "Edge's profile folder was left"
else
  has_line "[系统] 无法用 Edge 应用模式打开页面，改用默认浏览器打开页面: App Paths"
  has_line "[系统] 已用默认浏览器打开页面"
  grep -qF "[系统] 控制台已在运行, 已切换到它的窗口" "$work/second.txt" ||
    { cat "$work/second.txt"; fail "the later start did not hand over"; }
fi
! grep -qF "$token" "$work/out.txt" || fail "the token is in the log"
left="$(find "$work/prefix/drive_c/users" -maxdepth 6 \( -name 'qorva-webview-*' -o -name 'qorva-edge-*' \) | head -n3)"
[ -z "$left" ] || fail "left behind: $left"
echo "native host under Wine: no web view, the page opened by the $road road and closed"
