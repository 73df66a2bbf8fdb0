#!/usr/bin/env bash
# The native window under a private Xvfb: it opens undecorated at 1000x648, paints the page on
# the #F6F7F9 background, and a screenshot of it is kept. With a window manager (openbox) and
# xdotool it is also dragged by the page, opens and cancels the file chooser, and minimises.
#   native_window_smoke.sh <QORVA executable> <page folder (UI)> <screenshot.png> [install root]
set -euo pipefail
qorva="$1" ui="$2" shot="$3" root="${4:-}"
for tool in Xvfb xwininfo import convert; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done

source "$(dirname "$0")/../../testing/test_support.sh"
qorva_work_folder

if [ -z "$root" ]; then
  root="$work/install"
  mkdir -p "$root"
  cp -r "$ui" "$root/UI"
fi
mkdir -m 700 "$work/run" "$work/profile"

qorva_private_display
drive=no
if command -v openbox >/dev/null && command -v xdotool >/dev/null && command -v xprop >/dev/null; then
  drive=yes
  qorva_window_manager || exit 1
fi

GSETTINGS_BACKEND=memory QORVA_WINDOW=native QORVA_INSTALL_ROOT="$root" USERPROFILE="$work/profile" \
  XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config" QORVA_PROCESS_SCOPE=$$ \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" "$qorva" >"$work/out.txt" 2>&1 &
console=$!
pids+=($console)

window=""
for _ in $(seq 200); do
  window="$(xwininfo -root -tree 2>/dev/null | awk '/"QORVA Security"/ && !w {w=$1} END {print w}' || true)"
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "no window"; cat "$work/out.txt"; exit 1; }

geometry="$(xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')"
[ "$geometry" = "1000x648" ] || { echo "window is $geometry, not 1000x648"; exit 1; }

# The page has painted once its title bar (white, 36 px) sits over the background.
painted=no
for _ in $(seq 150); do
  import -window "$window" "$work/shot.png" 2>/dev/null || true
  if [ -f "$work/shot.png" ]; then
    bar="$(convert "$work/shot.png" -format '%[hex:p{500,10}]' info: 2>/dev/null || true)"
    content="$(convert "$work/shot.png" -format '%[hex:p{700,600}]' info: 2>/dev/null || true)"
    if [ "${bar:0:6}" = "FFFFFF" ] && [ "${content:0:6}" = "F6F7F9" ]; then painted=yes; break; fi
  fi
  sleep 0.1
done
[ "$painted" = yes ] || { echo "page not painted on #F6F7F9 (title bar $bar, content $content)"; cat "$work/out.txt"; exit 1; }
size="$(convert "$work/shot.png" -format '%wx%h' info:)"
[ "$size" = "1000x648" ] || { echo "screenshot is $size"; exit 1; }
mkdir -p "$(dirname "$shot")"
cp "$work/shot.png" "$shot"
echo "native window 1000x648 on #F6F7F9; screenshot in $shot"
[ "$drive" = yes ] || exit 0

origin() { xwininfo -id "$window" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} END {print x, y}'; }
wait_for() {  # condition command, what
  for _ in $(seq 100); do eval "$1" && return 0; sleep 0.1; done
  echo "timed out: $2"; cat "$work/out.txt"; exit 1
}

# The window found is this test's console's, on this test's display.
owner="$(xprop -id "$window" _NET_WM_PID | sed -n 's/.*= //p')"
[ "$owner" = "$console" ] || { echo "the window is process ${owner:-?}'s, not the console's ($console)"; exit 1; }

# No frame of the window manager around it (a loaded window manager sets the extents late).
for _ in $(seq 600); do
  qorva_window_manager || exit 1
  xprop -id "$window" _NET_FRAME_EXTENTS | grep -q "= " && break
  sleep 0.1
done
extents="$(xprop -id "$window" _NET_FRAME_EXTENTS | sed 's/.*= //')"
if [ "$extents" != "0, 0, 0, 0" ]; then
  echo "frame extents $extents"
  kill -0 "$wm_pid" 2>/dev/null || echo "window manager ended"
  xprop -id "$window" WM_STATE _NET_WM_STATE _MOTIF_WM_HINTS || true
  cat "$work/openbox.log" "$work/xvfb.log" "$work/out.txt"
  exit 1
fi

# Dragging an empty part of the title bar moves the window.
read -r x0 y0 < <(origin)
xdotool mousemove $((x0 + 500)) $((y0 + 18)) mousedown 1
for step in 1 2 3 4 5 6; do xdotool mousemove $((x0 + 500 + step * 20)) $((y0 + 18 + step * 10)); sleep 0.05; done
xdotool mouseup 1
wait_for '[ "$(origin)" != "$x0 $y0" ]' "window moved by dragging the page"
read -r x1 y1 < <(origin)
echo "dragged from $x0,$y0 to $x1,$y1"

# The single-file check opens the native chooser; Escape cancels it and the console goes on.
xdotool mousemove $((x1 + 899)) $((y1 + 296)) click 1
chooser() { xwininfo -root -tree >"$work/tree" 2>/dev/null; grep -q '"选择要检测的文件"' "$work/tree"; }
wait_for chooser "file chooser shown"
for w in $(xdotool search --name '选择要检测的文件'); do
  xdotool windowactivate --sync "$w" key Escape 2>/dev/null || true
done
wait_for '! chooser' "file chooser closed"
kill -0 "$console" || { echo "console ended"; exit 1; }

# The title bar's minimise button (clicked again while the window manager is still handing the
# focus back from the closed chooser).
hidden() { xprop -id "$window" _NET_WM_STATE | grep -c _NET_WM_STATE_HIDDEN >/dev/null; }
for _ in 1 2 3 4 5; do
  xdotool windowactivate --sync "$window" 2>/dev/null || true
  xdotool mousemove $((x1 + 922)) $((y1 + 18)) click 1
  for _ in $(seq 10); do hidden && break; sleep 0.1; done
  hidden && break
done
wait_for hidden "window minimised"
echo "dragged, chooser cancelled, minimised"
