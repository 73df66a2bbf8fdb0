#!/usr/bin/env bash
# The package on a real system without touching this one: a private copy-on-write view of /
# (an overlay in a mount and process namespace of its own, gone when the test ends) gets
# `dpkg -i`, with the triggers it starts; there qorva-scan runs from the PATH as nobody, the
# desktop entry is validated, polkit's own daemon reads the tools' actions (pkaction) and the
# updater's timer is enabled; then `dpkg -r` and `dpkg -P` leave nothing of the package (its
# timer's state and the machine's updated content included) but a user's quarantine.
#   package_system_test.sh <package.deb> <samples folder>
# Exit 77 (skipped) where no such view can be made: not root, or no namespaces or overlays.
set -euo pipefail
deb="$1" samples="$2"

if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for a private view of /"; exit 77; }
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  # The child's own /proc keeps its processes apart; all of them end with it.
  if ! unshare --mount --propagation private --pid --fork --mount-proc true 2>/dev/null; then
    echo "skipped: no mount and process namespaces here"
    exit 77
  fi
  status=0
  unshare --mount --propagation private --pid --fork --mount-proc \
    bash "$0" --inside "$work" "$(realpath "$deb")" "$(realpath "$samples")" || status=$?
  exit $status
fi

# --- inside the namespaces ---
work="$2" deb="$3" samples="$4"
root="$work/root" layer="$work/layer"
mkdir -p "$root" "$layer"
# The changes live in memory of this namespace: a tmpfs can be an upper layer where / itself
# is an overlay (a container), and nothing is left to remove.
mount -t tmpfs tmpfs "$layer"
mkdir "$layer/upper" "$layer/work"
if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$root"; then
  echo "skipped: no overlay of / here"
  exit 77
fi
# Nothing below runs unless the view is in place: every change lands in the upper layer.
mountpoint -q "$root" || { echo "the view of / is not mounted"; exit 1; }
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
cp "$deb" "$root/tmp/qorva.deb"
cp -r "$samples" "$root/tmp/samples"
chmod -R a+rX "$root/tmp/samples"

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }
fail() { echo "FAIL: $*"; exit 1; }

# This machine's own QORVA, if it has one, goes from the view only.
if in_root dpkg -s qorva >/dev/null 2>&1; then in_root dpkg -P qorva >/dev/null; fi
if [ -e "$root/opt/qorva" ]; then
  echo "skipped: /opt/qorva is there, not from the package"
  exit 77
fi
start=$(date +%s.%N)
in_root dpkg -i /tmp/qorva.deb >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }
end=$(date +%s.%N)
echo "dpkg -i took $(awk "BEGIN { printf \"%.1f\", $end - $start }") s"
grep -i "warning\|error" "$work/install.log" && fail "dpkg -i said the above"
in_root dpkg -s qorva | grep -q '^Status: install ok installed' || fail "not installed"

# qorva-scan from the PATH, as a user who owns nothing of the install.
version="$(in_root setpriv --reuid=nobody --regid=nogroup --clear-groups qorva-scan --version)"
[ "$version" = "qorva-scan $(dpkg-deb -f "$deb" Version)" ] || fail "qorva-scan --version: $version"
set +e
in_root setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/tmp/nobody-home \
  qorva-scan /tmp/samples/qorva-test-threat.exe /tmp/samples/ordinary.txt >"$work/scan.txt" 2>&1
status=$?
set -e
[ $status -eq 1 ] || { cat "$work/scan.txt"; fail "qorva-scan on the samples ended $status, not 1"; }
[ ! -e "$root/tmp/nobody-home" ] || fail "qorva-scan wrote into HOME: $(find "$root/tmp/nobody-home")"

# The updater's timer, enabled by the package's scripts, and its units as this systemd reads
# them (once the package has the updater the service runs).
wants=/etc/systemd/system/timers.target.wants/qorva-update.timer
[ "$(readlink "$root$wants")" = /lib/systemd/system/qorva-update.timer ] || fail "the timer is not enabled"
if [ -x "$root/opt/qorva/qorva-update" ] && in_root sh -c 'command -v systemd-analyze' >/dev/null; then
  in_root systemd-analyze verify --man=no /lib/systemd/system/qorva-update.service \
    /lib/systemd/system/qorva-update.timer || fail "systemd-analyze verify"
  echo "systemd-analyze verifies the installed units"
else
  echo "no qorva-update (or no systemd-analyze) here: the installed units were not verified"
fi

[ "$(in_root man -w qorva-scan)" = /usr/share/man/man1/qorva-scan.1.gz ] || fail "man qorva-scan"
if in_root sh -c 'command -v desktop-file-validate' >/dev/null; then
  in_root desktop-file-validate /usr/share/applications/qorva.desktop || fail "desktop entry"
fi

# polkit's daemon on a system bus of this view only reads the actions as pkexec will.
if in_root sh -c 'command -v dbus-daemon && command -v pkaction && [ -x /usr/lib/polkit-1/polkitd ]' >/dev/null; then
  mkdir -p "$root/run/dbus"
  in_root dbus-daemon --system --fork --nopidfile || fail "system bus"
  in_root /usr/lib/polkit-1/polkitd --no-debug >"$work/polkitd.log" 2>&1 &
  for _ in $(seq 100); do
    in_root pkaction --action-id org.qorva.junk-cleaner >/dev/null 2>&1 && break
    sleep 0.1
  done
  # pkaction prints in ASCII only; the daemon's own list gives the programs' names whole.
  in_root gdbus call --system --dest org.freedesktop.PolicyKit1 \
    --object-path /org/freedesktop/PolicyKit1/Authority \
    --method org.freedesktop.PolicyKit1.Authority.EnumerateActions "" >"$work/actions.txt"
  for tool in junk-cleaner:QORVA-垃圾清理 memory-cleaner:QORVA-内存清理; do
    id="org.qorva.${tool%%:*}" exe="/opt/qorva/${tool#*:}"
    in_root pkaction --verbose --action-id "$id" >"$work/action.txt" 2>&1 ||
      { cat "$work/action.txt" "$work/polkitd.log"; fail "pkaction $id"; }
    grep -q "implicit active: *auth_admin_keep" "$work/action.txt" || fail "$id defaults"
    grep -q "message: *The QORVA" "$work/action.txt" || fail "$id has no message"
    grep -qF "('$id', " "$work/actions.txt" || fail "polkit does not list $id"
    grep -qF "'org.freedesktop.policykit.exec.path': '$exe'" "$work/actions.txt" ||
      fail "no action of polkit names $exe"
    [ -x "$root$exe" ] || fail "$exe is not there"
  done
  echo "pkaction reads both actions"
else
  echo "no polkit daemon here: the actions were not read by polkit"
fi

# A user's quarantine outlives the package.
mkdir -p "$root/home/qorva-user/QORVA_Quarantine"
echo '[]' >"$root/home/qorva-user/QORVA_Quarantine/quarantine_info.json"
in_root dpkg -r qorva >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r"; }
in_root dpkg -P qorva >>"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -P"; }
for gone in /opt/qorva /usr/bin/qorva-scan /usr/share/applications/qorva.desktop \
  /usr/share/polkit-1/actions/org.qorva.tools.policy /usr/share/man/man1/qorva-scan.1.gz \
  /usr/share/icons/hicolor/scalable/apps/qorva.svg /usr/share/doc/qorva \
  /lib/systemd/system/qorva-update.service /lib/systemd/system/qorva-update.timer "$wants" \
  /etc/systemd/system/qorva-update.timer /var/lib/systemd/deb-systemd-helper-enabled/qorva-update.timer.dsh-also \
  /var/lib/systemd/deb-systemd-helper-masked/qorva-update.timer /var/lib/qorva; do
  [ ! -e "$root$gone" ] && [ ! -L "$root$gone" ] || fail "$gone is left after dpkg -P"
done
in_root dpkg -s qorva >/dev/null 2>&1 && fail "dpkg still knows the package"
[ -f "$root/home/qorva-user/QORVA_Quarantine/quarantine_info.json" ] || fail "the quarantine went"
echo "installed, ran and removed cleanly; the quarantine stays"
