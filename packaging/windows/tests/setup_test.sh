#!/usr/bin/env bash
# The setup program under Wine, in a copy of the project's Wine prefix made in the test's own
# folder (its wineserver started and ended here), so nothing is installed anywhere else.
#   setup_test.sh <QORVA-Setup.exe> program_files|folder|no_runtime <python3>
# program_files: `setup /S` into C:\Program Files\talvo; the files, the Start-menu shortcuts,
#   the uninstall key and the daily update's scheduled task are there, and the user's Run value
#   starts the install in the background (the option's default); the installed console serves its page headless; a second setup
#   while it runs stops with code 4 and changes nothing; `Uninstall.exe /S` (which hands the work
#   to a copy of itself and returns) removes folder, shortcuts, key, task, the Run value and the
#   user's "Scan with QORVA" verbs of this install, another program's verb stays, and the
#   quarantine stays.
# folder: the same with /D= (a space and Chinese in the path) and /BOOT=0, which leaves another
#   program's Run value as it was, then /BOOT=1 over it, which writes ours; uninstalled by a copy
#   run with _?= as the stub does it; a file the user put into the folder stays with its folder,
#   and an uninstaller pointed at a folder without QORVA removes nothing; /BOOT=2 is refused.
# no_runtime: with any of the Visual C++ runtime's three DLLs gone from System32, `setup /S`
#   ends with code 3 and writes nothing; with all three back it installs.
set -euo pipefail
setup="$1" mode="$2" python="$3"

source "$(dirname "$0")/../../../testing/test_support.sh"
qorva_work_folder
fail() { echo "FAIL: $*"; exit 1; }

qorva_private_wine_prefix
export LC_ALL=C.UTF-8

unix_path() { realpath -m "$(winepath -u "$1" | tr -d '\r')"; }
drive_c="$WINEPREFIX/drive_c"
menu="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/QORVA"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QORVA'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
verb_files='HKCU\Software\Classes\*\shell\QORVA.Scan'
verb_folders='HKCU\Software\Classes\Directory\shell\QORVA.Scan'
profile="$(unix_path "$(wine cmd.exe /c 'echo %USERPROFILE%' </dev/null 2>/dev/null | tr -d '\r')")"
case "$profile" in "$work"/*) ;; *) fail "the prefix's profile [$profile] is not the test's" ;; esac
# A value of a key as `reg export` writes it (UTF-16: reg query prints in the console's code
# page); a DWORD in decimal; "@" names the key's default value. Nothing when there is none.
registry_value() {
  rm -f "$work/key.reg"
  wine reg export "$1" "Z:${work//\//\\}\\key.reg" /y </dev/null >/dev/null 2>&1 || return 0
  "$python" - "$work/key.reg" "$2" <<'EOF'
import re, sys
text = open(sys.argv[1], "rb").read().decode("utf-16")
lines = text.splitlines()
start = next(i for i, line in enumerate(lines) if line.startswith("[")) + 1
for line in lines[start:]:
    if line.startswith("["):
        break  # the key's own values come before its subkeys'
    m = re.fullmatch(r'(@|"((?:[^"\\]|\\.)*)")=(.*)', line)
    if m and (m.group(2) if m.group(1) != "@" else "@") == sys.argv[2]:
        value = m.group(3)
        print(int(value[6:], 16) if value.startswith("dword:") else re.sub(r'\\(.)', r'\1', value[1:-1]))
EOF
}
uninstall_value() { registry_value "$key" "$1"; }
no_key() { ! wine reg query "$key" </dev/null >/dev/null 2>&1; }
has_key() { wine reg query "$1" </dev/null >/dev/null 2>&1; }
put_value() {  # KEY NAME TEXT ("@": the default value)
  local name=(/v "$2")
  [ "$2" = "@" ] && name=(/ve)
  wine reg add "$1" "${name[@]}" /d "$3" /f </dev/null >/dev/null 2>&1 || fail "reg add $1"
}
run_setup() {
  local status=0 start end
  start=$(date +%s.%N)
  wine "$setup" /S "$@" </dev/null >"$work/setup.txt" 2>&1 || status=$?
  end=$(date +%s.%N)
  echo "setup /S $* ended $status after $(awk "BEGIN { printf \"%.1f\", $end - $start }") s" >&2
  return $status
}
# NSIS takes /D= and _?= raw, as the end of its command line (an administrator types
# `setup.exe /S /D=C:\Program Files\x`): given word by word, Wine adds no quotes around them.
raw_words() { read -ra words <<<"$1"; }
wait_for() {  # up to 60 s for a condition
  for _ in $(seq 600); do "$@" && return 0; sleep 0.1; done
  return 1
}

# --- no_runtime ---
if [ "$mode" = no_runtime ]; then
  system32="$drive_c/windows/system32"
  nothing_installed() {
    [ ! -e "$drive_c/Program Files/talvo" ] || fail "$1: the install folder was made"
    [ ! -e "$menu" ] || fail "$1: the Start-menu folder was made"
    no_key || fail "$1: the uninstall key was written"
  }
  for dll in vcruntime140.dll vcruntime140_1.dll msvcp140.dll; do
    [ -f "$system32/$dll" ] || fail "the prefix has no $dll to take away"
    mv "$system32/$dll" "$work/$dll"
    status=0
    run_setup || status=$?
    [ $status -eq 3 ] || { cat "$work/setup.txt"; fail "without $dll setup ended $status, not 3"; }
    nothing_installed "without $dll"
    mv "$work/$dll" "$system32/$dll"
  done
  status=0
  run_setup || status=$?
  [ $status -eq 0 ] || fail "with the runtime back, setup ended $status"
  [ -f "$drive_c/Program Files/talvo/QORVA.exe" ] || fail "with the runtime back, nothing was installed"
  echo "without any one runtime DLL setup ends 3 and writes nothing; with all three it installs"
  exit 0
fi

# --- install ---
case "$mode" in
  program_files) instdir='C:\Program Files\talvo'; args=() ;;
  folder) instdir='C:\应用 Apps\QORVA 安全'; raw_words "/D=$instdir"; args=(/BOOT=0 "${words[@]}") ;;
  *) fail "mode $mode" ;;
esac
run_line="\"$instdir\\QORVA.exe\" --background"
verb_line="\"$instdir\\QORVA.exe\" --scan \"%1\""
other_line='"C:\Other\updater.exe" /quiet'
if [ "$mode" = folder ]; then
  # Another program's value under our name, which only the user's choice of ours replaces.
  put_value "$run_key" QORVA "$other_line"
  status=0
  run_setup /BOOT=2 "${words[@]}" || status=$?
  [ $status -eq 2 ] || fail "setup /BOOT=2 ended $status, not 2"
  [ ! -e "$(unix_path "$instdir")" ] || fail "setup /BOOT=2 installed"
fi
status=0
run_setup "${args[@]}" || status=$?
[ $status -eq 0 ] || { cat "$work/setup.txt"; fail "setup ended $status"; }
case "$mode" in
  program_files) [ "$(registry_value "$run_key" QORVA)" = "$run_line" ] ||
    fail "the Run value is [$(registry_value "$run_key" QORVA)], not [$run_line]" ;;
  folder)
    [ "$(registry_value "$run_key" QORVA)" = "$other_line" ] || fail "/BOOT=0 changed the Run value"
    status=0
    run_setup /BOOT=1 "${words[@]}" || status=$?
    [ $status -eq 0 ] || { cat "$work/setup.txt"; fail "setup /BOOT=1 ended $status"; }
    [ "$(registry_value "$run_key" QORVA)" = "$run_line" ] ||
      fail "after /BOOT=1 the Run value is [$(registry_value "$run_key" QORVA)], not [$run_line]"
    ;;
esac
folder="$(unix_path "$instdir")"
case "$folder" in "$drive_c"/*) ;; *) fail "$instdir is $folder, outside the prefix" ;; esac
expect=(QORVA.exe qorva-scan.exe qorva-update.exe "QORVA-垃圾清理.exe" "QORVA-内存清理.exe" onnxruntime.dll
  Uninstall.exe talvoLOGO.ico UI/index.html "Engine/Brelm Model.onnx" "Engine/Brelm Model setup.json"
  "Engine/virus/virus-SHA-256/black/QORVA Security-virus.json"
  "Engine/virus/virus-SHA-256/white/QORVA Security-white.json")
for f in "${expect[@]}"; do [ -f "$folder/$f" ] || fail "$f is not installed"; done
[ ! -e "$folder/samples" ] || fail "the demo samples were installed"

# The daily content update: registered with the Task Scheduler under its name, from the
# definition left beside the programs, which runs this install's updater as SYSTEM once a day
# (Wine keeps the task's name and settings, not its trigger, account or command).
task="$drive_c/windows/system32/tasks/QORVA Content Update"
[ -f "$task" ] || { cat "$work/setup.txt"; fail "no scheduled task"; }
"$python" - "$folder/qorva-update-task.xml" "$instdir" <<'EOF' || fail "the task's definition"
import sys, xml.etree.ElementTree as ET
raw = open(sys.argv[1], "rb").read()
assert raw.startswith(b"\xff\xfe"), "not UTF-16 with its mark"
ns = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
task = ET.fromstring(raw.decode("utf-16").split("?>", 1)[1])
text = lambda path: task.findtext(path, namespaces=ns)
command = text("t:Actions/t:Exec/t:Command")
assert command == sys.argv[2] + "\\qorva-update.exe", command
assert text("t:Actions/t:Exec/t:Arguments") is None
assert text("t:Principals/t:Principal/t:UserId") == "S-1-5-18"
assert text("t:Principals/t:Principal/t:RunLevel") == "HighestAvailable"
trigger = "t:Triggers/t:CalendarTrigger/"
assert text(trigger + "t:ScheduleByDay/t:DaysInterval") == "1"
assert text(trigger + "t:RandomDelay") == "PT6H"
assert text("t:Settings/t:StartWhenAvailable") == "true"
assert len(task.findall("t:Triggers/*", ns)) == 1 and len(task.findall("t:Actions/*", ns)) == 1
EOF
grep -q "<ExecutionTimeLimit>PT30M</ExecutionTimeLimit>" "$task" ||
  fail "the registered task is not the definition's"

# The shortcuts start the programs from the install folder, with its icon.
"$python" - "$menu" "$instdir" <<'EOF' || fail "the Start-menu shortcuts"
import os, sys
menu, instdir = sys.argv[1], sys.argv[2]
names = sorted(os.listdir(menu))
assert names == ["QORVA-内存清理.lnk", "QORVA-垃圾清理.lnk", "QORVA.lnk"], names
for name in names:
    data = open(os.path.join(menu, name), "rb").read()
    target = name[:-4] + ".exe"
    assert target.encode("utf-16-le") in data, f"{name} does not start {target}"
    icon = instdir + "\\talvoLOGO.ico"
    assert icon.encode("utf-16-le") in data, f"{name} has not the icon {icon}"
EOF
[ "$(uninstall_value DisplayName)" = "QORVA Security" ] || fail "DisplayName"
case "$(basename "$setup")" in
  "QORVA-Setup-$(uninstall_value DisplayVersion).exe") ;;
  *) fail "DisplayVersion $(uninstall_value DisplayVersion) is not the setup's" ;;
esac
for entry in "InstallLocation=$instdir" "DisplayIcon=$instdir\\talvoLOGO.ico" \
  "UninstallString=\"$instdir\\Uninstall.exe\"" "QuietUninstallString=\"$instdir\\Uninstall.exe\" /S" \
  "Publisher=QORVA Security" NoModify=1 NoRepair=1; do
  got="$(uninstall_value "${entry%%=*}")"
  [ "$got" = "${entry#*=}" ] || fail "${entry%%=*} is [$got], not [${entry#*=}]"
done
size="$(uninstall_value EstimatedSize)"
[ "$size" -ge $(($(du -sk "$folder" | cut -f1) * 9 / 10)) ] || fail "EstimatedSize $size KiB"

# The installed console, headless, up to its page and out through the page's close.
start_console() {
  QORVA_WINDOW=headless wine "$instdir\\QORVA.exe" </dev/null >"$work/console.txt" 2>&1 &
  console=$!
  pids+=($console)
  address_file="$(qorva_console_address_file "$work/console.txt" $console)"
  [ -n "$address_file" ] || { cat "$work/console.txt"; fail "no address file"; }
  address_file="$(unix_path "$address_file")"
  case "$address_file" in "$work"/*) ;; *) fail "the address file $address_file is not the test's" ;; esac
}
close_console() {
  "$python" "$(dirname "$0")/../../tests/page_and_close.py" "$address_file" || { cat "$work/console.txt"; fail "the page"; }
  console_ended() { ! kill -0 $console 2>/dev/null; }
  wait_for console_ended || fail "the console did not end after close"
  local status=0
  wait $console || status=$?
  [ $status -eq 0 ] || { cat "$work/console.txt"; fail "the console ended $status"; }
}

start_console
if [ "$mode" = program_files ]; then
  # Over a running console setup changes nothing and says why.
  before="$(cd "$folder" && find . -type f -printf '%P %s %T@\n' | sort | md5sum)"
  status=0
  run_setup || status=$?
  [ $status -eq 4 ] || { cat "$work/setup.txt"; fail "setup over the running console ended $status, not 4"; }
  after="$(cd "$folder" && find . -type f -printf '%P %s %T@\n' | sort | md5sum)"
  [ "$before" = "$after" ] || fail "setup over the running console changed the install folder"
fi
close_console

# --- uninstall ---
quarantine="$profile/QORVA_Quarantine"
[ -d "$quarantine" ] || fail "the console made no quarantine folder in $profile"
echo "a user's quarantined file" >"$quarantine/kept.bin"
# The user's "Scan with QORVA" as the console writes it; in program_files the folders' verb is
# another program's.
put_value "$verb_files\\command" @ "$verb_line"
if [ "$mode" = program_files ]; then
  put_value "$verb_folders\\command" @ 'notepad "%1"'
else
  put_value "$verb_folders\\command" @ "$verb_line"
fi
uninstalled() {
  [ ! -e "$folder/QORVA.exe" ] && [ ! -e "$folder/Uninstall.exe" ] && [ ! -e "$menu" ] && no_key &&
    [ -z "$(registry_value "$run_key" QORVA)" ] && ! has_key "$verb_files"
}
case "$mode" in
  program_files)
    status=0
    wine "$instdir\\Uninstall.exe" /S </dev/null >"$work/uninstall.txt" 2>&1 || status=$?
    [ $status -eq 0 ] || { cat "$work/uninstall.txt"; fail "Uninstall.exe /S ended $status"; }
    wait_for uninstalled || fail "the uninstaller's copy did not finish"
    [ ! -e "$folder" ] || fail "left in the install folder: $(cd "$folder" && find .)"
    ;;
  folder)
    echo "notes" >"$folder/用户笔记.txt"
    mkdir "$work/un"
    cp "$folder/Uninstall.exe" "$work/un/Uninstall.exe"
    # Handed a folder without QORVA, it removes nothing there.
    mkdir -p "$drive_c/elsewhere/UI"
    echo keep >"$drive_c/elsewhere/UI/index.html"
    status=0
    wine "$work/un/Uninstall.exe" /S '_?=C:\elsewhere' </dev/null >"$work/uninstall.txt" 2>&1 || status=$?
    [ $status -ne 0 ] || fail "the uninstaller took C:\\elsewhere for QORVA"
    [ -f "$drive_c/elsewhere/UI/index.html" ] || fail "the uninstaller removed a file outside QORVA"
    [ -f "$folder/QORVA.exe" ] || fail "an uninstaller for another folder removed QORVA"
    raw_words "_?=$instdir"
    status=0
    wine "$work/un/Uninstall.exe" /S "${words[@]}" </dev/null >"$work/uninstall.txt" 2>&1 || status=$?
    [ $status -eq 0 ] || { cat "$work/uninstall.txt"; fail "the uninstaller ended $status"; }
    uninstalled || fail "the uninstaller left QORVA behind"
    left="$(cd "$folder" && find . -mindepth 1 -printf '%P\n')"
    [ "$left" = "用户笔记.txt" ] || fail "the install folder holds [$left], not only the user's file"
    ;;
esac
[ -f "$quarantine/kept.bin" ] || fail "the uninstaller removed the quarantine"
[ ! -e "$task" ] || fail "the uninstaller left the scheduled task"
case "$mode" in
  program_files) [ "$(registry_value "$verb_folders\\command" @)" = 'notepad "%1"' ] ||
    fail "the uninstaller removed another program's verb" ;;
  folder) ! has_key "$verb_folders" || fail "the uninstaller left the folders' verb" ;;
esac
echo "installed in $instdir, the console served its page, uninstalled; the quarantine stays"
