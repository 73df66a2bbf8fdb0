# Sourced by the scripts: installs what is missing and exports what the build needs.
QORVA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
while IFS='=' read -r key value; do
  [ -n "$key" ] && export "$key=$value"
done < <("$QORVA_ROOT/scripts/bootstrap" ${QORVA_BOOTSTRAP_ARGS[@]+"${QORVA_BOOTSTRAP_ARGS[@]}"})
export QORVA_BUILD_DIR="${QORVA_BUILD_DIR:-$QORVA_ROOT/build}"
# The options of the build folder scripts/test checks and scripts/run builds in: one set, so
# that neither rebuilds the other's work.
QORVA_CHECKED_OPTIONS=(-DQORVA_WERROR=ON)

# Configures and builds QORVA_BUILD_DIR in QORVA_BUILD_TYPE (RelWithDebInfo), with the CMake
# options in the array QORVA_CMAKE_OPTIONS; the arguments go to the build.
qorva_build() {
  cmake -S "$QORVA_ROOT" -B "$QORVA_BUILD_DIR" -DCMAKE_BUILD_TYPE="${QORVA_BUILD_TYPE:-RelWithDebInfo}" \
    ${QORVA_CMAKE_OPTIONS[@]+"${QORVA_CMAKE_OPTIONS[@]}"} >/dev/null
  cmake --build "$QORVA_BUILD_DIR" -j"$(nproc)" "$@"
}
