#!/usr/bin/env bash
# scripts/run as a user without a usable display runs it: it must start the
# simulator, a virtual display with the console's window on it and a VNC
# server on the loopback address, say where to connect, print no shell
# errors, and when signalled (a terminal's Ctrl-C to its process group, or
# SIGTERM or SIGINT to its pid alone) end with the signal's status, stop
# everything it started and remove its temporary files. Each row of the
# table below is one run. Prints "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
passed=0 failed=0
check() {  # check WHAT CONDITION...
  local what="$case: $1"; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $what"; fi
}

# NAME | DISPLAY given to it (none: unset) | signal | sent to (group or pid) | status
cases=(
  "Ctrl-C in its terminal|none|INT|group|130"
  "SIGTERM to its pid|none|TERM|pid|143"
  "SIGINT to its pid|none|INT|pid|130"
  "a stale DISPLAY, SIGTERM to its pid|:97|TERM|pid|143"
)

run_case() {
  local case=$1 display_in=$2 signal=$3 target=$4 want=$5
  local out err run_tmp port pid
  out=$(mktemp) err=$(mktemp)
  run_tmp=$(mktemp -d)  # TMPDIR of scripts/run: what it leaves there is seen
  port=$((5960 + RANDOM % 30))
  local envs=(-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
  [[ $display_in != none ]] && envs+=(DISPLAY="$display_in")
  # Started as a shell with job control starts a job: in a process group of
  # its own, and with SIGINT as it is (a plain background job ignores it).
  set -m
  env "${envs[@]}" VNC_PORT=$port TMPDIR="$run_tmp" scripts/run --warmup-ms 100 >"$out" 2>"$err" &
  pid=$!
  set +m
  # The first run may build and install.
  wait_for --while "$pid" 600 "scripts/run to say where to connect" \
    grep -q '^No display: connect a VNC viewer to 127.0.0.1:' "$out"
  check "it says where to connect" grep -q '^No display: connect a VNC viewer to 127.0.0.1:[0-9]' "$out"
  local vnc display
  vnc=$(pgrep -g "$pid" -x x11vnc | head -1)
  display=$( [[ -n $vnc ]] && tr '\0' '\n' <"/proc/$vnc/cmdline" | grep -A1 -x -- -display | tail -1)
  check "x11vnc serves the display on the loopback address only" \
    bash -c "[[ -n '$vnc' ]] && tr '\0' ' ' </proc/$vnc/cmdline | grep -q -- '-localhost'"
  local shown=0
  console_window() {
    DISPLAY=$display xwininfo -root -tree 2>/dev/null | grep -q '"projector-console"'
  }
  wait_for --while "$pid" 60 "the console's window on display $display" console_window && shown=1
  check "the console's window is on the virtual display $display" test "$shown" -eq 1
  check "a window manager runs" pgrep -g "$pid" -x openbox >/dev/null
  # Past the start-up message, the main window's client area sits in the
  # middle of the 800x600 screen (openbox leaves all of it as work area).
  local main=
  main_window() {
    main=$(DISPLAY=$display xdotool search --onlyvisible --name 'kelm_Test' 2>/dev/null | head -1)
    [[ -n $main ]] && return 0
    box=$(DISPLAY=$display xdotool search --onlyvisible --name '^projector-console$' 2>/dev/null | head -1)
    [[ -n $box ]] && DISPLAY=$display xdotool windowfocus "$box" key Return 2>/dev/null
    return 1
  }
  wait_for --while "$pid" 60 "the main window once the start-up message is answered" main_window
  # The window manager may still be placing the window: its place is read
  # until it is centred, or a minute has passed.
  local x=-1 y=-1 w=0 h=0
  centred() {
    read -r x y w h < <(DISPLAY=$display xwininfo -id "$main" |
      sed -nE 's/.*(Absolute upper-left [XY]|Width|Height): *(-?[0-9]+).*/\2/p' | tr '\n' ' ')
    (( (2 * x + w - 800) ** 2 <= 4 && (2 * y + h - 600) ** 2 <= 4 ))
  }
  [[ -n $main ]] && wait_for 60 "the main window to be centred" centred
  check "the window's client area is centred ($x,$y ${w}x${h})" \
    test $(( (2 * x + w - 800) ** 2 <= 4 && (2 * y + h - 600) ** 2 <= 4 )) -eq 1
  if [[ $target == group ]]; then kill "-$signal" -- "-$pid"; else kill "-$signal" "$pid"; fi
  local ended=0 status=
  process_ended() { ! kill -0 "$pid" 2>/dev/null; }
  wait_for 60 "scripts/run to end on SIG$signal" process_ended && ended=1
  [[ $ended -eq 1 ]] && { wait "$pid"; status=$?; }
  check "SIG$signal ends scripts/run" test "$ended" -eq 1
  check "with status $want (got ${status:-none})" test "${status:-none}" = "$want"
  local left
  group_empty() { left=$(pgrep -g "$pid" | tr '\n' ' '); [[ -z $left ]]; }
  wait_for 60 "every process scripts/run started to end" group_empty
  check "nothing it started is left running ($left)" test -z "$left"
  # (Qt keeps its runtime directory there too; that one is not the script's.)
  check "its temporary files are gone" bash -c "[[ -z \$(ls -A '$run_tmp' | grep -v '^runtime-') ]]"
  check "no shell errors" bash -c "! grep -E '^(scripts/run|/.*/run|.*lib.sh): line [0-9]+:' '$err'"
  if [[ $display_in != none ]]; then
    check "it says why it uses a virtual display" grep -q "cannot open the display $display_in" "$err"
  fi
  if [[ $failed -gt 0 ]]; then
    echo "--- its output"; cat "$out"; echo "--- its errors"; cat "$err"
  fi
  [[ -n $left ]] && kill -KILL -- "-$pid" 2>/dev/null
  [[ $ended -eq 0 ]] && { kill -KILL -- "-$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
  rm -f "$out" "$err"
  rm -rf "$run_tmp"
}

for row in "${cases[@]}"; do
  IFS='|' read -r name display_in signal target want <<<"$row"
  run_case "$name" "$display_in" "$signal" "$target" "$want"
done
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
