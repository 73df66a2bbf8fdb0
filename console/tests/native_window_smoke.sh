#!/usr/bin/env bash
# The native window under a private Xvfb: it opens undecorated at 1000x648, paints the page on
# the #F6F7F9 background, and a screenshot of it is kept.
#   native_window_smoke.sh <QORVA executable> <page folder (UI)> <screenshot.png> [install root]
set -euo pipefail
qorva="$1" ui="$2" shot="$3" root="${4:-}"
for tool in Xvfb xwininfo import convert; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "$root" ]; then
  root="$work/install"
  mkdir -p "$root"
  cp -r "$ui" "$root/UI"
fi
mkdir -m 700 "$work/run" "$work/profile"

# Xvfb picks a free display itself and tells us which.
exec 3<> "$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(head -n1 "$work/display")"
export DISPLAY="$display"

QORVA_WINDOW=native QORVA_INSTALL_ROOT="$root" USERPROFILE="$work/profile" \
  XDG_RUNTIME_DIR="$work/run" QORVA_PROCESS_SCOPE=$$ \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" "$qorva" >"$work/out.txt" 2>&1 &
pids+=($!)

window=""
for _ in $(seq 200); do
  window="$(xwininfo -root -tree 2>/dev/null | awk '/"QORVA Security"/ {print $1; exit}')"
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
