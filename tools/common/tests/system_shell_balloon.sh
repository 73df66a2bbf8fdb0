#!/usr/bin/env bash
# One balloon through the real Windows shell, under Wine on a private Xvfb display: the tools'
# frame test's SystemShellBalloon case, which skips where no display is, must run here and pass.
#   system_shell_balloon.sh <wine runner> <common_tool_frame_test.exe> <test_support.sh>
set -euo pipefail
runner="$1" test="$2"
source "$3"
command -v Xvfb >/dev/null || { echo "missing Xvfb"; exit 1; }

qorva_work_folder
qorva_private_display
# On a desktop of its own: the prefix's default desktop may have been started by a test that had
# no display, and then no window can be made on it.
"$runner" explorer "/desktop=qorva-balloon-$$,800x600" "$test" --gtest_filter='SystemShellBalloon.*' \
  >"$work/out.txt" 2>&1 || true
cat "$work/out.txt"
grep -q '^\[  PASSED  \] 1 test' "$work/out.txt" || { echo "the case did not pass"; exit 1; }
! grep -q '^\[  SKIPPED \]' "$work/out.txt" || { echo "the case was skipped"; exit 1; }
