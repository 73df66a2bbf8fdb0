# Sourced by the scripts: installs what is missing and exports what the build needs.
QORVA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
while IFS='=' read -r key value; do
  [ -n "$key" ] && export "$key=$value"
done < <("$QORVA_ROOT/scripts/bootstrap")
export QORVA_BUILD_DIR="${QORVA_BUILD_DIR:-$QORVA_ROOT/build}"

qorva_build() {
  cmake -S "$QORVA_ROOT" -B "$QORVA_BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$QORVA_BUILD_DIR" -j"$(nproc)" "$@"
}
