#!/usr/bin/env bash
# Builds qorva_<version>_<arch>.deb from a build folder whose products are built: the install
# folder in /opt/qorva (qorva-update, which the timer runs, and the maintainer's qorva-bundle in
# it too, off the PATH), qorva-scan in /usr/bin, the desktop entry, icon, polkit actions and man
# page under /usr/share; its dependencies as dpkg-shlibdeps finds them in the programs.
#   make_deb.sh <build folder> <output folder> [xz|gzip|none]
# Prints the package's path. Writes nothing but the package outside a temporary folder.
set -euo pipefail
build="$(cd "$1" && pwd)"
out="$2"
compression="${3:-xz}"
prefix=/opt/qorva
maintainer="${QORVA_PACKAGE_MAINTAINER:-QORVA Security <packages@qorva.invalid>}"

# shellcheck source=/dev/null
source "$build/packaging/package.env"
here="$QORVA_SOURCE_DIR/packaging"
arch="$(dpkg --print-architecture)"
mkdir -p "$out"
deb="$(cd "$out" && pwd)/qorva_${QORVA_VERSION}_${arch}.deb"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The layout dpkg-shlibdeps knows: libraries found below debian/<package> are the package's own.
stage="$work/debian/qorva"
mkdir -p "$stage"

DESTDIR="$stage" cmake -DCMAKE_INSTALL_PREFIX="$prefix" -DQORVA_SYSTEM_PREFIX=/usr \
  -DCMAKE_INSTALL_DO_STRIP=1 -P "$build/cmake_install.cmake" >"$work/install.log"
install -D -m 0644 "$here/copyright" "$stage/usr/share/doc/qorva/copyright"

# Whatever the umask of whoever builds: folders 0755, programs 0755, the rest 0644.
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
programs=(QORVA qorva-scan qorva-update qorva-bundle "QORVA-垃圾清理" "QORVA-内存清理")
for p in "${programs[@]}"; do
  [ -f "$stage$prefix/$p" ] || { echo "make_deb: $p is not built in $build" >&2; exit 1; }
  chmod 0755 "$stage$prefix/$p"
done

elves=()
for p in "${programs[@]}"; do elves+=("$stage$prefix/$p"); done
[ -f "$stage$prefix/libonnxruntime.so.1" ] && elves+=("$stage$prefix/libonnxruntime.so.1")
# DEBIAN/ marks the package's root, where $ORIGIN of the programs is looked up. Its scripts
# enable the updater's timer the Debian way.
mkdir -p "$stage/DEBIAN"
for script in postinst prerm postrm; do
  install -m 0755 "$here/debian/$script" "$stage/DEBIAN/$script"
done
printf 'Source: qorva\n\nPackage: qorva\nArchitecture: any\n' >"$work/debian/control"
shlibs="$(cd "$work" && dpkg-shlibdeps -O -e "${elves[@]}" 2>"$work/shlibdeps.log")" || {
  cat "$work/shlibdeps.log" >&2
  exit 1
}
depends="${shlibs#shlibs:Depends=}"
# pkexec elevates the two tools; before bookworm it came in policykit-1.
depends="$depends, pkexec | policykit-1"

installed_size="$(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
sed -e "s|@VERSION@|$QORVA_VERSION|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
  -e "s|@INSTALLED_SIZE@|$installed_size|" -e "s/@DEPENDS@/$depends/" \
  "$here/control.in" >"$stage/DEBIAN/control"
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

case "$compression" in
  xz) zopts=(-Zxz) ;;
  gzip) zopts=(-Zgzip -z1) ;;
  none) zopts=(-Znone) ;;
  *) echo "make_deb: unknown compression $compression" >&2; exit 2 ;;
esac
dpkg-deb --root-owner-group "${zopts[@]}" --build "$stage" "$deb" >/dev/null
echo "$deb"
