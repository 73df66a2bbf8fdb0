#!/usr/bin/env bash
# The install folder is whole and can be moved: installed with `cmake --install` (or the demo
# install), copied to a new place with a space and Chinese in its path and the first copy
# removed, it runs there for a user who owns none of it (nobody, when run as root) with a fresh
# HOME: the console headless up to its page and loaded engines and back out through the page's
# close, qorva-scan on the samples, both tools (without rights they ask pkexec, clean nothing and
# end 0). Afterwards that HOME holds nothing but the quarantine folder, and the runtime folder
# nothing at all.
#   install_folder_test.sh <build folder> installed|demo <python3>
set -euo pipefail
build="$(cd "$1" && pwd)" mode="$2" python="$3"

source "$(dirname "$0")/../../testing/test_support.sh"
qorva_work_folder
chmod 0755 "$work"
fail() { echo "FAIL: $*"; exit 1; }

first="$work/first/qorva"
case "$mode" in
  installed)
    cmake --install "$build" --prefix "$first" >"$work/install.log" ||
      { cat "$work/install.log"; fail "cmake --install"; }
    # Installed somewhere else than configured, it stays a folder of its own.
    grep -q "no PATH link, desktop entry" "$work/install.log" || fail "system entries were installed"
    ;;
  demo)
    mkdir -p "$work/first"
    cp -a "$build/demo" "$first"
    ;;
  *) fail "mode $mode" ;;
esac

folder="$work/某处 with space/QORVA"
mkdir -p "$(dirname "$folder")"
chmod 0755 "$(dirname "$folder")"
cp -a "$first" "$folder"
rm -rf "$work/first"

# --- the folder itself ---
expect=(QORVA qorva-scan "QORVA-垃圾清理" "QORVA-内存清理" UI/index.html talvoLOGO.ico
  "Engine/Brelm Model.onnx" "Engine/Brelm Model setup.json"
  "Engine/virus/virus-SHA-256/black/QORVA Security-virus.json"
  "Engine/virus/virus-SHA-256/white/QORVA Security-white.json")
for f in "${expect[@]}"; do [ -f "$folder/$f" ] || fail "$f is missing"; done
bundled=no
if [ -f "$folder/libonnxruntime.so.1" ]; then bundled=yes; fi
if [ "$mode" = installed ]; then
  top="$(cd "$folder" && ls -1 | LC_ALL=C sort | tr '\n' ' ')"
  want="Engine QORVA QORVA-内存清理 QORVA-垃圾清理 UI "
  [ $bundled = yes ] && want+="libonnxruntime.so.1 "
  want+="qorva-bundle qorva-scan qorva-update talvoLOGO.ico "
  [ "$top" = "$want" ] || fail "the install folder holds [$top], not [$want]"
fi
for p in QORVA qorva-scan "QORVA-垃圾清理" "QORVA-内存清理"; do
  [ "$(stat -c %a "$folder/$p")" = 755 ] || fail "$p is not mode 755"
  runpath="$(readelf -d "$folder/$p" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p;s/.*(RPATH).*\[\(.*\)\]/\1/p')"
  [ "$runpath" = '$ORIGIN' ] || fail "$p searches its libraries in [$runpath]"
done

# --- runs as a user who owns none of it ---
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  owner=nobody:nogroup
else
  as_user=()
  owner="$(id -u):$(id -g)"
fi
home="$work/home" run="$work/run" bin="$work/bin"
mkdir -m 0700 "$home" "$run"
mkdir -m 0755 "$bin"
chown "$owner" "$home" "$run"
# pkexec that only records who asked, so no elevation can happen.
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/pkexec.calls"\n' "$work" >"$bin/pkexec"
chmod 0755 "$bin/pkexec"
touch "$work/pkexec.calls"
chmod 0666 "$work/pkexec.calls"
user_env=(env -i PATH="$bin:/usr/bin:/bin" HOME="$home" XDG_RUNTIME_DIR="$run" LANG=C.UTF-8
  QORVA_WINDOW=headless QORVA_PROCESS_SCOPE=$$ QORVA_WATCH_SCOPE="$work/no-watch" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus")
as_user() { "${as_user[@]}" "${user_env[@]}" "$@"; }

if [ $bundled = yes ]; then
  lib="$(as_user ldd "$folder/qorva-scan" | sed -n 's/.*libonnxruntime.so.1 => \(.*\) (.*/\1/p')"
  [ "$lib" = "$folder/libonnxruntime.so.1" ] || fail "qorva-scan takes ONNX Runtime from [$lib]"
fi

# The console, headless, up to its page and its engines, and out through the page's close.
as_user "$folder/QORVA" >"$work/console.txt" 2>&1 &
console=$!
pids+=($console)
address_file="$(qorva_console_address_file "$work/console.txt" $console)"
[ -n "$address_file" ] || { cat "$work/console.txt"; fail "no address file"; }
case "$address_file" in "$run"/*) ;; *) fail "address file $address_file is not in $run" ;; esac
"$python" "$(dirname "$0")/page_and_close.py" "$address_file" || { cat "$work/console.txt"; fail "the page"; }
for _ in $(seq 200); do kill -0 $console 2>/dev/null || break; sleep 0.05; done
kill -0 $console 2>/dev/null && fail "the console did not end after close"
status=0
wait $console || status=$?
[ $status -eq 0 ] || { cat "$work/console.txt"; fail "the console ended $status"; }
grep -q '^\[进程防护\] 已启动' "$work/console.txt" || fail "the active defense did not start"

# qorva-scan on the samples.
samples="$work/samples"
cp -r "$build/demo/samples" "$samples"
chmod -R a+rX "$samples"
status=0
as_user "$folder/qorva-scan" --json "$samples"/* >"$work/scan.txt" 2>"$work/scan.err" || status=$?
[ $status -eq 1 ] || { cat "$work/scan.txt" "$work/scan.err"; fail "qorva-scan ended $status, not 1"; }
"$python" - "$work/scan.txt" <<'EOF' || { cat "$work/scan.txt"; fail "qorva-scan's verdicts"; }
import json, os, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
verdicts = {os.path.basename(v["path"]): v["state"] for v in rows if "summary" not in v}
want = {"black-listed.txt": "dangerous", "qorva-test-threat.exe": "dangerous",
        "white-listed.exe": "safe", "ordinary.txt": "safe"}
assert rows[-1]["summary"]["threats"] == 2, rows[-1]
assert verdicts == want, verdicts
EOF

# Both tools, without rights: they ask for elevation of themselves where they are, and end 0.
junk="$work/junk"
mkdir -p "$junk"
echo old >"$junk/left.tmp"
chmod -R a+rwX "$junk"
for tool in "QORVA-垃圾清理" "QORVA-内存清理"; do
  status=0
  as_user env TEMP="$junk" TMP="$junk" "$folder/$tool" >"$work/tool.txt" 2>&1 || status=$?
  [ $status -eq 0 ] || { cat "$work/tool.txt"; fail "$tool ended $status"; }
  for _ in $(seq 60); do grep -qF "$folder/$tool" "$work/pkexec.calls" && break; sleep 0.05; done
  grep -qF "$folder/$tool" "$work/pkexec.calls" ||
    { cat "$work/pkexec.calls"; fail "$tool did not ask pkexec for itself"; }
done
[ -f "$junk/left.tmp" ] || fail "a tool without rights removed a file"

# Nothing but the quarantine folder in HOME; nothing left in the runtime folder.
left="$(cd "$home" && find . -mindepth 1 ! -path ./QORVA_Quarantine ! -path './QORVA_Quarantine/*')"
[ -z "$left" ] || fail "left in HOME: $left"
[ -d "$home/QORVA_Quarantine" ] || fail "no quarantine folder in HOME"
left="$(cd "$run" && find . -mindepth 1)"
[ -z "$left" ] || fail "left in the runtime folder: $left"
echo "the $mode folder works moved, for $(echo "$owner" | cut -d: -f1), and leaves only the quarantine"
