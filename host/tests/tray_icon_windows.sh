#!/usr/bin/env bash
# The tray icon's window test under Wine, in a prefix and an X display of its own (Wine makes
# windows only on a display, and the prefix's explorer, its tray, takes the display of the
# prefix's first program). Exit 77 (skipped) without Xvfb.
#   tray_icon_windows.sh <host_tray_icon_test.exe>
set -euo pipefail
test_program="$1"
command -v Xvfb >/dev/null || { echo "no Xvfb"; exit 77; }
source "$(dirname "$0")/../../testing/test_support.sh"

qorva_work_folder
qorva_private_wine_prefix
qorva_private_display
QORVA_TRAY_OWN_DISPLAY=1 wine "$test_program" --gtest_filter='TrayOnWindows.*'
