#!/usr/bin/env bash
# scripts/run as a user without a display runs it: it must start the
# simulator, a virtual display with the console's window on it and a VNC
# server on the loopback address, say where to connect, print no shell
# errors, and on Ctrl-C (SIGINT to its process group) stop everything it
# started and remove its temporary files. Prints "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/../.."
passed=0 failed=0
check() {  # check WHAT CONDITION...
  local what=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $what"; fi
}
out=$(mktemp) err=$(mktemp)
run_tmp=$(mktemp -d)  # TMPDIR of scripts/run: what it leaves there is seen
port=$((5960 + RANDOM % 30))
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM VNC_PORT=$port TMPDIR="$run_tmp" \
  setsid scripts/run --warmup-ms 100 >"$out" 2>"$err" &
pid=$!
for ((i = 0; i < 1200; i++)); do   # the first run may build and install
  grep -q '^No display: connect a VNC viewer to 127.0.0.1:' "$out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
check "it says where to connect" grep -q '^No display: connect a VNC viewer to 127.0.0.1:[0-9]' "$out"
vnc=$(pgrep -g "$pid" -x x11vnc | head -1)
display=$( [[ -n $vnc ]] && tr '\0' '\n' <"/proc/$vnc/cmdline" | grep -A1 -x -- -display | tail -1)
check "x11vnc serves the display on the loopback address only" \
  bash -c "[[ -n '$vnc' ]] && tr '\0' ' ' </proc/$vnc/cmdline | grep -q -- '-localhost'"
shown=0
for ((i = 0; i < 200; i++)); do
  DISPLAY=$display xwininfo -root -tree 2>/dev/null | grep -q '"projector-console"' && { shown=1; break; }
  sleep 0.1
done
check "the console's window is on the virtual display $display" test "$shown" -eq 1
check "a window manager runs" pgrep -g "$pid" -x openbox >/dev/null
kill -INT -- "-$pid"
for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
check "Ctrl-C ends scripts/run" bash -c "! kill -0 $pid 2>/dev/null"
sleep 0.5
left=$(pgrep -g "$pid" | tr '\n' ' ')
check "nothing it started is left running ($left)" test -z "$left"
# (Qt keeps its runtime directory there too; that one is not the script's.)
check "its temporary files are gone" bash -c "[[ -z \$(ls -A '$run_tmp' | grep -v '^runtime-') ]]"
check "no shell errors" bash -c "! grep -E '^(scripts/run|/.*/run): line [0-9]+:' '$err'"
if [[ $failed -gt 0 ]]; then
  echo "--- its output"; cat "$out"; echo "--- its errors"; cat "$err"
fi
[[ -n $left ]] && kill -KILL -- "-$pid" 2>/dev/null
rm -f "$out" "$err"
rm -rf "$run_tmp"
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
