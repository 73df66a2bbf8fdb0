# Sourced by the shell tests: a work folder that goes at the end with every process the test
# started, and a private X display.

# Makes $work and a trap that ends the processes whose ids are in $pids (the test's own
# children only) and removes $work.
qorva_work_folder() {
  work="$(mktemp -d)"
  pids=()
  trap qorva_end_work EXIT
}
qorva_end_work() {
  for p in ${pids[@]+"${pids[@]}"}; do kill "$p" 2>/dev/null || true; done
  # The server of the test's own prefix, and the services it started.
  if [ "${wine_of_test:-}" = yes ]; then
    WINEPREFIX="$work/prefix" /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  fi
  wait 2>/dev/null || true
  rm -rf "$work"
}

# A home of the test's own for the programs it starts: HOME and the XDG folders inside $work,
# so that what they keep (openbox its log, GTK and Chromium dconf, Mesa its shader cache) stays
# out of the user's. A program the test gives a fresh HOME of its own to look at keeps that one.
qorva_private_home() {
  local session="$work/session"
  mkdir -p "$session/home" "$session/config" "$session/data" "$session/cache" "$session/state"
  mkdir -p -m 700 "$session/run"
  export HOME="$session/home" XDG_CONFIG_HOME="$session/config" XDG_DATA_HOME="$session/data" \
    XDG_CACHE_HOME="$session/cache" XDG_STATE_HOME="$session/state" XDG_RUNTIME_DIR="$session/run"
}

# Starts Xvfb on a display it picks itself, and exports DISPLAY, with a home of the test's own
# for it and everything the test runs on it. No reset when its last client leaves: a reset
# while a slow client is still connecting refuses that client.
qorva_private_display() {
  qorva_private_home
  exec 3<>"$work/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
  [ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; return 1; }
  export DISPLAY=":$(head -n1 "$work/display")"
}

# Makes sure openbox (process $wm_pid) manages $DISPLAY: started when it is not running, and
# waited for up to a minute (a first start on a loaded machine can spend long in font set-up).
# One that ends before it manages the screen is started again, twice at most, with its log
# shown; a later call after it ended starts it again, and it takes over the windows there are.
qorva_window_manager() {
  local try
  for try in 1 2 3; do
    if [ -z "${wm_pid:-}" ] || ! kill -0 "$wm_pid" 2>/dev/null; then
      [ -z "${wm_pid:-}" ] || { echo "openbox ended:"; cat "$work/openbox.log"; }
      openbox --config-file /dev/null >>"$work/openbox.log" 2>&1 &
      wm_pid=$!
      pids+=($wm_pid)
    fi
    for _ in $(seq 600); do
      kill -0 "$wm_pid" 2>/dev/null || continue 2
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && return 0
      sleep 0.1
    done
    echo "openbox did not manage the screen within a minute"
    break
  done
  cat "$work/openbox.log"
  return 1
}

# The address file a headless console logs (its output in $1, its process $2), once it has also
# loaded its engines; empty when it ends or a minute passes first. The path as the console wrote it.
qorva_console_address_file() {
  local file=""
  for _ in $(seq 1200); do
    file="$(sed -n 's/^\[系统\] 页面地址文件: //p' "$1" | tr -d '\r')"
    [ -n "$file" ] && grep -q '^\[系统\] 所有引擎加载完成' "$1" && break
    kill -0 "$2" 2>/dev/null || break
    sleep 0.05
  done
  printf '%s' "$file"
}

# A Wine prefix of the test's own in $work/prefix, copied from the project's (QORVA_WINE_PREFIX),
# with its own wineserver and background services (started here, holding none of CTest's pipes)
# and TMPDIR, a home (qorva_private_home) and the profile's folders inside $work, so nothing
# the test's Windows programs write reaches the Linux home; Wine's browser is a recorder
# (below). The copy leaves out what tests running beside fill and empty (the users' temporary
# folders, the console's claim). qorva_end_work ends this prefix's server.
qorva_private_wine_prefix() {
  : "${QORVA_WINE_PREFIX:?QORVA_WINE_PREFIX is not set: run through scripts/test --windows}"
  mkdir -p "$work/prefix" "$work/tmp"
  local status=0
  tar -C "$QORVA_WINE_PREFIX" --warning=no-file-changed --warning=no-file-removed \
    --exclude='./drive_c/users/*/Temp/*' --exclude='./drive_c/users/*/AppData/Local/QORVA' \
    -cf - . | tar -C "$work/prefix" -xf - || status=$?
  # 1: a file changed or went while it was read, which the exclusions make harmless.
  [ "$status" -le 1 ] || { echo "cannot copy the Wine prefix"; return 1; }
  # Wine links the profile's folders to the Linux home: here they become folders of the copy.
  find "$work/prefix/drive_c/users" -maxdepth 2 -type l | while IFS= read -r link; do
    rm "$link" && mkdir "$link"
  done
  export WINEPREFIX="$work/prefix" WINEDEBUG=-all TMPDIR="$work/tmp"
  qorva_private_home
  # No Linux menu entries, no downloads of Wine's Mono or Gecko.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  wine_of_test=yes
  /usr/lib/wine/wineserver -p >/dev/null 2>&1 || true
  wine cmd.exe /c exit >/dev/null 2>&1 || true
  # Wine's browser for addresses only appends each one to $work/browser.txt: nothing the test's
  # programs open reaches a real browser of this machine.
  printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$work/browser.txt" >"$work/browser.sh"
  chmod +x "$work/browser.sh"
  wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ \
    /d "$work/browser.sh" /f >/dev/null 2>&1
}

# A Windows program in the prefix (the test's own once qorva_private_wine_prefix ran), reading
# nothing of the test's input; Wine's path conversion (-u: the Unix path, -w: the Windows one)
# without its warnings.
wine() { /usr/lib/wine/wine64 "$@" </dev/null; }
winepath() { wine winepath "$@" 2>/dev/null; }
