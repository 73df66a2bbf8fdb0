#!/usr/bin/env bash
# Builds QORVA-Setup-<version>.exe with NSIS from a Windows build folder whose products are
# built: the install folder as `cmake --install` makes it (stripped), with the list of its
# files that the uninstaller removes, made here so that it always matches what is packed.
#   make_setup.sh <build folder> <output folder> [lzma|zlib]
# lzma (solid) is the release's; zlib is quicker, for the tests' fixture. Prints the setup's
# path. Writes nothing but the setup outside a temporary folder (and CMake's install manifest
# in the build folder).
set -euo pipefail
build="$(cd "$1" && pwd)"
out="$2"
compression="${3:-lzma}"

# shellcheck source=/dev/null
source "$build/packaging/windows/setup.env"
here="$QORVA_SOURCE_DIR/packaging/windows"
mkdir -p "$out"
setup="$(cd "$out" && pwd)/QORVA-Setup-${QORVA_VERSION}.exe"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
stage="$work/stage"
cmake --install "$build" --prefix "$stage" --strip >"$work/install.log" ||
  { cat "$work/install.log" >&2; exit 1; }
for p in QORVA.exe qorva-scan.exe qorva-update.exe "QORVA-垃圾清理.exe" "QORVA-内存清理.exe" talvoLOGO.ico; do
  [ -f "$stage/$p" ] || { echo "make_setup: $p is not built in $build" >&2; exit 1; }
done
# The uninstaller is setup's own, never a file of the install folder.
[ ! -e "$stage/Uninstall.exe" ] || { echo "make_setup: the install holds an Uninstall.exe" >&2; exit 1; }

# NSIS texts: a backslash is literal, "$" is written "$$"; Windows names hold no double quote.
nsis_name() { sed -e 's|/|\\|g' -e 's|\$|$$|g'; }
list="$work/files.nsh"
{
  echo '!macro QorvaEachProgram FUNCTION'
  (cd "$stage" && find . -maxdepth 1 -type f \( -iname '*.exe' -o -iname '*.dll' \) -printf '%P\n') |
    LC_ALL=C sort | nsis_name | sed -e 's|^|  Push "|' -e 's|$|"\n  Call ${FUNCTION}|'
  echo '!macroend'
  echo '!macro QorvaRemoveFiles'
  (cd "$stage" && find . -type f -printf '%P\n') | LC_ALL=C sort | nsis_name |
    sed -e 's|^|  Delete "$INSTDIR\\|' -e 's|$|"|'
  # Every folder after the folders inside it; RMDir without /r leaves one that is not empty.
  (cd "$stage" && find . -mindepth 1 -type d -printf '%P\n') | LC_ALL=C sort -r | nsis_name |
    sed -e 's|^|  RMDir "$INSTDIR\\|' -e 's|$|"|'
  echo '!macroend'
} >"$list"

size_kb="$(du -sk "$stage" | cut -f1)"
defines=(-DVERSION="$QORVA_VERSION" -DSTAGE="$stage" -DFILES="$list" -DSIZE_KB="$size_kb"
  -DOUTFILE="$setup")
case "$compression" in
  lzma) ;;
  zlib) defines+=(-DFAST) ;;
  *) echo "make_setup: unknown compression $compression" >&2; exit 2 ;;
esac
makensis -V2 -WX -INPUTCHARSET UTF8 "${defines[@]}" "$here/qorva.nsi" >"$work/makensis.log" 2>&1 ||
  { cat "$work/makensis.log" >&2; exit 1; }
echo "$setup"
