# Sourced by scripts/test --windows: the project's own Wine prefix (QORVA_WINE_PREFIX, in the
# dependency cache), made on first use, and one wineserver kept for the length of a run so
# that each test's start is cheap. Only this prefix's server is ever ended.
# No Linux menu entries or MIME types written into the home (winemenubuilder).
qorva_wine() {
  WINEPREFIX="$QORVA_WINE_PREFIX" WINEDEBUG=-all \
    WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" "$@"
}

qorva_wine_start() {
  : "${QORVA_WINE_PREFIX:?QORVA_WINE_PREFIX is not set: run scripts/bootstrap --windows}"
  export QORVA_WINE_PREFIX
  if [ ! -f "$QORVA_WINE_PREFIX/system.reg" ]; then
    echo "[test] making the Wine prefix $QORVA_WINE_PREFIX" >&2
    mkdir -p "$QORVA_WINE_PREFIX"
    qorva_wine /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
    qorva_wine /usr/lib/wine/wineserver -w
    # Wine links the profile's folders (Desktop, Documents...) to the Linux home: here they
    # become folders of the prefix, so that what the tests' programs put there stays in it.
    find "$QORVA_WINE_PREFIX/drive_c/users" -maxdepth 2 -type l | while IFS= read -r link; do
      rm "$link" && mkdir "$link"
    done
  fi
  # Fails when this prefix's server is running already, which serves as well.
  qorva_wine /usr/lib/wine/wineserver -p 2>/dev/null || true
  # The prefix's background services start with the first program and keep the output of
  # whatever started them open: started here, they hold no pipe of CTest's or of the build's.
  qorva_wine /usr/lib/wine/wine64 cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}

# The first program of a run that asks for the prefix's desktop starts the desktop's process
# (explorer.exe), which then keeps that program's output open until the desktop's last user
# has ended: CTest waited so for a test's pipe for a minute. The test's helper program (its
# path in $1) holds the desktop from here to the end of the run, its process started with no
# pipe of anyone's.
qorva_wine_hold_desktop() {
  qorva_wine /usr/lib/wine/wine64 "$1" desktop </dev/null >/dev/null 2>&1 &
  qorva_desktop_holder=$!
}

qorva_wine_stop() {
  qorva_wine /usr/lib/wine/wineserver -k 2>/dev/null || true
  # The server's end ends the desktop's holder too.
  [ -z "${qorva_desktop_holder:-}" ] || wait "$qorva_desktop_holder" 2>/dev/null || true
}
