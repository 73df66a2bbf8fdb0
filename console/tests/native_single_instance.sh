#!/usr/bin/env bash
# One console per user, with its native window under a private Xvfb and openbox: the window
# carries the class the desktop entry names; minimised, a second start brings it back, shown
# and focused, and ends 0 with no window of its own; once the console is gone the next start is
# a console again. With --fresh-home it also checks that the run left nothing in a fresh HOME
# but the quarantine folder.
#   native_single_instance.sh <QORVA executable> <page folder (UI)> <desktop entry> [--fresh-home]
# Exit 77 (skipped) without Xvfb, openbox, xdotool or xprop.
set -euo pipefail
qorva="$1" ui="$2" entry="$3" check_home="${4:-}"
for tool in Xvfb openbox xdotool xprop xwininfo import convert; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done

source "$(dirname "$0")/../../testing/test_support.sh"
qorva_work_folder
fail() { echo "FAIL: $*"; [ -f "$work/first.txt" ] && cat "$work/first.txt"; exit 1; }
wait_for() {  # condition, what [tenths of a second]
  for _ in $(seq "${3:-100}"); do eval "$1" && return 0; sleep 0.1; done
  fail "timed out: $2"
}

mkdir -p "$work/install"
cp -r "$ui" "$work/install/UI"
mkdir -m 700 "$work/run" "$work/home"

qorva_private_display
qorva_window_manager || fail "no window manager"

console_env=(env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" HOME="$work/home" LANG=C.UTF-8
  GSETTINGS_BACKEND=memory QORVA_WINDOW=native QORVA_INSTALL_ROOT="$work/install"
  XDG_RUNTIME_DIR="$work/run" QORVA_PROCESS_SCOPE=$$ QORVA_WATCH_SCOPE="$work/no-watch"
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus")
"${console_env[@]}" "$qorva" >"$work/first.txt" 2>&1 &
first=$!
pids+=($first)

windows() { xdotool search --name '^QORVA Security$' 2>/dev/null || true; }
wait_for '[ -n "$(windows)" ]' "the console's window"
window="$(windows)"
[ "$(echo "$window" | wc -l)" -eq 1 ] || fail "more than one window: $window"

# The desktop ties the entry to the window by its class.
class="$(xprop -id "$window" WM_CLASS | sed 's/.*= "[^"]*", "\([^"]*\)"/\1/')"
wants="$(sed -n 's/^StartupWMClass=//p' "$entry")"
[ "$class" = "$wants" ] || fail "the window's class is $class, the desktop entry names $wants"

# The page first (its white title bar painted): a page that loads while hidden is held back.
painted() {
  import -window "$window" "$work/shot.png" 2>/dev/null &&
    [ "$(convert "$work/shot.png" -format '%[hex:p{500,10}]' info: 2>/dev/null | cut -c1-6)" = FFFFFF ]
}
wait_for painted "the page painted"

hidden() { xprop -id "$window" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN; }
# Asked again until it holds: a window manager on a loaded machine may drop or delay a request.
for _ in $(seq 80); do
  xdotool windowminimize "$window" 2>/dev/null || true
  for _ in 1 2 3; do hidden && break 2; sleep 0.1; done
done
hidden || fail "the window was not minimised"

start=$(date +%s%N)
status=0
"${console_env[@]}" "$qorva" >"$work/second.txt" 2>&1 || status=$?
elapsed=$((($(date +%s%N) - start) / 1000000))
[ $status -eq 0 ] || { cat "$work/second.txt"; fail "the second start ended $status"; }
[ $elapsed -lt 5000 ] || fail "the second start took $elapsed ms"
[ "$(cat "$work/second.txt")" = "[系统] 控制台已在运行, 已切换到它的窗口" ] ||
  { cat "$work/second.txt"; fail "the second start's output"; }
wait_for '! hidden' "the window brought back"
wait_for 'xwininfo -id "$window" | grep -q "Map State: IsViewable"' "the window shown"
active() { xprop -root _NET_ACTIVE_WINDOW | grep -qi "$(printf '0x%x' "$window")"; }
wait_for active "the window focused"
[ "$(windows)" = "$window" ] || fail "windows now: $(windows)"
kill -0 $first || fail "the first console ended"
echo "a second start brought the minimised window back in $elapsed ms"

# Ended without a word (a kill), it leaves its name behind; the next start takes it over and
# is a console of its own (the page's close, freeing everything, is the headless tests' part).
kill $first
wait $first || true
"${console_env[@]}" "$qorva" >"$work/third.txt" 2>&1 &
third=$!
pids+=($third)
wait_for 'grep -q "^\[系统\] 正在加载引擎" "$work/third.txt"' "the next start running as the console"
grep -q "控制台已在运行" "$work/third.txt" && fail "the next start handed over to a gone console"
kill $third
wait $third || true

if [ "$check_home" = --fresh-home ]; then
  # The quarantine and the protection history keep what the protections met meanwhile.
  left="$(cd "$work/home" && find . -mindepth 1 ! -path ./QORVA_Quarantine ! -path './QORVA_Quarantine/*' \
    ! -path ./.local ! -path ./.local/share ! -path ./.local/share/qorva \
    ! -path ./.local/share/qorva/protection_history.jsonl)"
  [ -z "$left" ] || fail "left in HOME: $left"
fi
echo "the next start after the console ended took its name over"
