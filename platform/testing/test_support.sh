# Sourced by the shell tests: a work folder that goes at the end with every process the test
# started, and a private X display.

# Makes $work and a trap that ends the processes whose ids are in $pids (the test's own
# children only) and removes $work.
qorva_work_folder() {
  work="$(mktemp -d)"
  pids=()
  trap qorva_end_work EXIT
}
qorva_end_work() {
  for p in ${pids[@]+"${pids[@]}"}; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# Starts Xvfb on a display it picks itself, and exports DISPLAY.
qorva_private_display() {
  exec 3<>"$work/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(head -n1 "$work/display")"
}
