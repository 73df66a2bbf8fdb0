#!/usr/bin/env bash
# The Debian package, unpacked (dpkg -x) and installed into a root of its own (dpkg --root):
# its fields and dependencies, every file with its mode and owner and nothing else, programs
# that find their libraries beside them, a valid desktop entry whose command and icon are in
# the package, polkit actions (valid against polkit's DTD) that name the installed tools, a man
# page that renders cleanly and covers every option of `qorva-scan --help`, the updater's daily
# timer and service as systemd reads them; then installed, its timer enabled (and left disabled
# by an upgrade once disabled), removed and purged, nothing of it stays, the machine's updated
# content included, and a user's quarantine stays.
#   package_test.sh <package.deb> <python3>
set -euo pipefail
deb="$1" python="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
prefix=/opt/qorva

# --- the fields ---
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = qorva ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture"
[ "$(basename "$deb")" = "qorva_$(field Version)_$(field Architecture).deb" ] || fail "file name"
[[ "$(field Installed-Size)" =~ ^[0-9]+$ ]] || fail "Installed-Size: $(field Installed-Size)"
depends="$(field Depends)"
for dep in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libssl3 libglib2.0-0 \
  libcpp-httplib0.11 "pkexec | policykit-1"; do
  [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done
# The scripts enable the updater's timer and nothing else; no conffiles.
scripts="$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -vxE '|control|md5sums' | sort | xargs)"
[ "$scripts" = "postinst postrm prerm" ] || fail "the control part holds: $scripts"
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  sh -n "$work/control/$script" || fail "$script is no shell script"
  [ "$(stat -c %a "$work/control/$script")" = 755 ] || fail "$script is not 0755"
  grep -q 'home\|QORVA_Quarantine' "$work/control/$script" && fail "$script reaches into a home"
done

# --- every file, with its mode and owner, and nothing else ---
dpkg-deb -c "$deb" | awk '{ print $1, $2 }' | sort -u >"$work/owners"
[ "$(cut -d' ' -f2 "$work/owners" | sort -u)" = root/root ] || fail "files not owned by root"
root="$work/x"
dpkg -x "$deb" "$root"
(cd "$root" && find . -mindepth 1 -printf '%m %y %P\n' | LC_ALL=C sort -k3) >"$work/listing"
"$python" - "$work/listing" <<'EOF' || fail "the files of the package"
import sys
have = {}
for line in open(sys.argv[1], encoding="utf-8"):
    mode, kind, path = line.rstrip("\n").split(" ", 2)
    have[path] = (mode, kind)
want = {
    "opt/qorva/QORVA": ("755", "f"), "opt/qorva/qorva-scan": ("755", "f"),
    "opt/qorva/qorva-bundle": ("755", "f"), "opt/qorva/qorva-update": ("755", "f"),
    "opt/qorva/QORVA-垃圾清理": ("755", "f"), "opt/qorva/QORVA-内存清理": ("755", "f"),
    "opt/qorva/talvoLOGO.ico": ("644", "f"), "opt/qorva/UI/index.html": ("644", "f"),
    "opt/qorva/Engine/Brelm Model.onnx": ("644", "f"),
    "opt/qorva/Engine/Brelm Model setup.json": ("644", "f"),
    "opt/qorva/Engine/virus/virus-SHA-256/black/QORVA Security-virus.json": ("644", "f"),
    "opt/qorva/Engine/virus/virus-SHA-256/white/QORVA Security-white.json": ("644", "f"),
    "opt/qorva/Engine/manifest.json": ("644", "f"), "opt/qorva/Engine/manifest.sig": ("644", "f"),
    "usr/bin/qorva-scan": ("777", "l"),
    "usr/share/applications/qorva.desktop": ("644", "f"),
    "usr/share/icons/hicolor/scalable/apps/qorva.svg": ("644", "f"),
    "usr/share/polkit-1/actions/org.qorva.tools.policy": ("644", "f"),
    "usr/share/man/man1/qorva-scan.1.gz": ("644", "f"),
    "usr/share/doc/qorva/copyright": ("644", "f"),
    "lib/systemd/system/qorva-update.service": ("644", "f"),
    "lib/systemd/system/qorva-update.timer": ("644", "f"),
}
if "opt/qorva/libonnxruntime.so.1" in have:
    want["opt/qorva/libonnxruntime.so.1"] = ("644", "f")
# The demonstration key that signed the demo content, its public half alone.
keys = [p for p in have if p.startswith("opt/qorva/Engine/keys/") and have[p][1] == "f"]
if len(keys) != 1 or not keys[0].endswith(".demo.pub"):
    print(f"the trusted keys are {keys}, not one demonstration key")
    sys.exit(1)
want[keys[0]] = ("644", "f")
errors = [f"{p}: {have.get(p)} not {m}" for p, m in want.items() if have.get(p) != m]
for path, (mode, kind) in have.items():
    if kind == "d" and mode != "755":
        errors.append(f"folder {path} is {mode}")
    elif kind == "f" and path not in want and not (path.startswith("opt/qorva/UI/") and mode == "644"):
        errors.append(f"unexpected {path} ({mode})")
    elif kind not in "dfl":
        errors.append(f"{path} is of kind {kind}")
for e in errors:
    print(e)
sys.exit(1 if errors else 0)
EOF
[ "$(readlink "$root/usr/bin/qorva-scan")" = "$prefix/qorva-scan" ] || fail "the PATH link"
for p in QORVA qorva-scan "QORVA-垃圾清理" "QORVA-内存清理"; do
  exe="$root$prefix/$p"
  [ "$(readelf -d "$exe" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')" = '$ORIGIN' ] || fail "$p's RUNPATH"
  readelf -S "$exe" | grep -q '\.debug_info' && fail "$p is not stripped"
done
"$root$prefix/qorva-scan" --version >/dev/null || fail "the unpacked qorva-scan does not run"

# --- the desktop entry ---
entry="$root/usr/share/applications/qorva.desktop"
desktop-file-validate "$entry" || fail "desktop entry"
key() { sed -n "s/^$1=//p" "$entry"; }
[ "$(key Exec)" = "$prefix/QORVA" ] && [ "$(key TryExec)" = "$prefix/QORVA" ] || fail "Exec"
[ -x "$root$(key Exec)" ] || fail "the entry's command is not in the package"
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$(key Icon).svg" ] || fail "icon $(key Icon)"
[ -n "$(key 'Name\[zh_CN\]')" ] && [ -n "$(key Name)" ] || fail "the Chinese and English names"
xmllint --noout "$root/usr/share/icons/hicolor/scalable/apps/qorva.svg" || fail "icon is no SVG"

# --- the polkit actions ---
policy="$root/usr/share/polkit-1/actions/org.qorva.tools.policy"
xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy" || fail "policy"
"$python" - "$policy" "$root" "$prefix" <<'EOF' || fail "the polkit actions"
import os, sys, xml.etree.ElementTree as ET
policy, root, prefix = sys.argv[1:]
lang = "{http://www.w3.org/XML/1998/namespace}lang"
actions = {a.get("id"): a for a in ET.parse(policy).getroot().iter("action")}
want = {"org.qorva.junk-cleaner": "QORVA-垃圾清理", "org.qorva.memory-cleaner": "QORVA-内存清理"}
assert set(actions) == set(want), actions.keys()
for id, tool in want.items():
    a = actions[id]
    paths = [n.text for n in a.iter("annotate") if n.get("key") == "org.freedesktop.policykit.exec.path"]
    assert paths == [f"{prefix}/{tool}"], (id, paths)
    exe = root + paths[0]
    assert os.path.isfile(exe) and os.access(exe, os.X_OK), exe
    for tag in ("description", "message"):
        langs = {n.get(lang) for n in a.iter(tag)}
        assert langs == {None, "zh_CN"}, (id, tag, langs)
    assert a.find("defaults/allow_active").text == "auth_admin_keep", id
EOF

# --- the updater's daily timer and its service ---
units="$root/lib/systemd/system"
unit_key() { sed -n "s/^$2=//p" "$units/$1"; }
[ "$(unit_key qorva-update.service ExecStart)" = "$prefix/qorva-update" ] || fail "ExecStart"
[ "$(unit_key qorva-update.service Type)" = oneshot ] || fail "the service's Type"
[ "$(unit_key qorva-update.service StateDirectory)" = qorva ] || fail "the machine's content folder"
[ "$(unit_key qorva-update.service User)" = "" ] || fail "the updater runs as root"
[ "$(unit_key qorva-update.timer OnCalendar)" = daily ] || fail "OnCalendar"
[[ "$(unit_key qorva-update.timer RandomizedDelaySec)" =~ ^[1-9][0-9]*h$ ]] || fail "RandomizedDelaySec"
[ "$(unit_key qorva-update.timer Persistent)" = true ] || fail "Persistent"
[ "$(unit_key qorva-update.timer WantedBy)" = timers.target ] || fail "WantedBy"
if command -v systemd-analyze >/dev/null; then
  # Checked as systemd reads them, the service running the unpacked updater (a stand-in while
  # the package has none), and its hardening at least what systemd calls OK.
  mkdir "$work/units"
  cp "$units/qorva-update.timer" "$work/units/"
  updater="$root$prefix/qorva-update"
  if [ ! -x "$updater" ]; then
    echo "no qorva-update in the package: the service is checked with a stand-in"
    updater="$work/qorva-update"
    printf '#!/bin/sh\nexit 0\n' >"$updater"
    chmod 0755 "$updater"
  fi
  sed "s|^ExecStart=.*|ExecStart=$updater|" "$units/qorva-update.service" >"$work/units/qorva-update.service"
  systemd-analyze verify --man=no "$work/units/qorva-update.service" "$work/units/qorva-update.timer" ||
    fail "systemd-analyze verify"
  systemd-analyze security --offline=yes --threshold=25 "$work/units/qorva-update.service" \
    >"$work/security.txt" 2>&1 || { tail -3 "$work/security.txt"; fail "the service's exposure"; }
  echo "units verified; $(grep -o 'exposure level.*' "$work/security.txt")"
else
  echo "no systemd-analyze here: the units' keys alone were checked"
fi

# --- the man page ---
page="$root/usr/share/man/man1/qorva-scan.1.gz"
[ "$(gzip -l "$page" | awk 'NR == 2 { print $2 }')" -gt 0 ] || fail "empty man page"
warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >"$work/man.txt")"
[ -z "$warnings" ] || fail "man page warnings: $warnings"
for option in $("$root$prefix/qorva-scan" --help | grep -oE -- '--[a-z-]+' | sort -u); do
  grep -q -- "$option" "$work/man.txt" || fail "the man page leaves out $option"
done
for status in 0 1 2; do
  grep -qE "^ +$status +" "$work/man.txt" || fail "the man page leaves out exit status $status"
done

# --- installed into a root of its own, removed, purged ---
if [ "$(id -u)" -eq 0 ]; then
  target="$work/root"
  mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates" "$target/var/lib/dpkg/triggers"
  touch "$target/var/lib/dpkg/status" "$target/var/lib/dpkg/available"
  mkdir -p "$target/home/user/QORVA_Quarantine"
  echo '[]' >"$target/home/user/QORVA_Quarantine/quarantine_info.json"
  # The root is empty (no shell to chroot into): the scripts run here with DPKG_ROOT naming it,
  # which they and deb-systemd-helper honour.
  dpkg_root=(dpkg --root="$target" --log="$work/dpkg.log" --force-depends --force-script-chrootless)
  "${dpkg_root[@]}" -i "$deb" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg --root -i"; }
  "${dpkg_root[@]}" -L qorva | grep -qx "$prefix/qorva-scan" || fail "dpkg does not list qorva-scan"
  [ -x "$target$prefix/QORVA" ] || fail "installed without QORVA"
  wants="$target/etc/systemd/system/timers.target.wants/qorva-update.timer"
  [ "$(readlink "$wants")" = /lib/systemd/system/qorva-update.timer ] || fail "the timer is not enabled"
  # An administrator's disable outlives an upgrade (the same package again).
  rm "$wants"
  "${dpkg_root[@]}" -i "$deb" >>"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -i again"; }
  [ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "an upgrade enabled the disabled timer again"
  "${dpkg_root[@]}" -r qorva >>"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -r"; }
  mkdir -p "$target/var/lib/qorva/content"
  echo 7 >"$target/var/lib/qorva/content/current"
  "${dpkg_root[@]}" -P qorva >>"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -P"; }
  left="$(cd "$target" && find . -mindepth 1 ! -type d ! -path './var/lib/dpkg/*' ! -path './home/*')"
  [ -z "$left" ] || fail "left after purge: $left"
  [ ! -e "$target/var/lib/qorva" ] || fail "purge left the machine's content"
  [ -f "$target/home/user/QORVA_Quarantine/quarantine_info.json" ] || fail "purge took the quarantine"
fi
echo "package $(basename "$deb"): $(stat -c %s "$deb") bytes, $(field Installed-Size) KiB installed"
