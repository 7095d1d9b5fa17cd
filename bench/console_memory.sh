#!/usr/bin/env bash
# The console's memory on a noisy line: starts projector-sim with noise,
# starts the console (Qt, or the Windows build under Wine) on it as COM1 on a
# private X server, closes the start-up message as an operator would
# (xdotool), and samples the console process's resident memory every few
# seconds. Run with --help for the details.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() {
  cat <<'EOF'
Usage: bench/console_memory.sh [OPTION]...
  --backend qt|wine     the Qt console (build/default) or the Windows one
                        (build/windows) under Wine (default qt)
  --duration SECONDS    how long to sample once the window is up (default 3600)
  --interval SECONDS    time between samples (default 10)
  --noise-every-ms N    projector-sim's noise period (default 1)
  --screenshot FILE     a picture of the window after the last sample
  --exe FILE            the console to run in place of the one built here
                        (projector-console, or projector-console.exe for wine)
Prints one line per sample (seconds since the first, resident memory in MB,
peak resident memory so far in MB: the kernel's figure, or a higher sample),
then the start, minimum, maximum and last figures and the peak. Under Wine
the figure is the console's own process (the program's Wine process), not
wineserver's. Ends with status 1 when the console or the simulator ended
before the time was up, or the console does not hold the simulator's port.
EOF
}

backend=qt duration=3600 interval=10 noise=1 screenshot= exe=
number() { [[ $2 =~ ^[1-9][0-9]*$ ]] || { echo "$1 needs a positive whole number, not '$2'" >&2; exit 2; }; }
while [[ $# -gt 0 ]]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --backend) backend=${2:-}; shift 2 || { echo "--backend needs a value" >&2; exit 2; } ;;
    --duration) number "$1" "${2:-}"; duration=$2; shift 2 ;;
    --interval) number "$1" "${2:-}"; interval=$2; shift 2 ;;
    --noise-every-ms) number "$1" "${2:-}"; noise=$2; shift 2 ;;
    --screenshot) screenshot=${2:?--screenshot needs a file}; shift 2 ;;
    --exe) exe=${2:?--exe needs a file}; shift 2 ;;
    *) echo "unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
case $backend in qt|wine) ;; *) echo "--backend is qt or wine, not '$backend'" >&2; exit 2 ;; esac
[[ -z $screenshot || $screenshot == /* ]] || screenshot=$PWD/$screenshot
if [[ -n $exe ]]; then
  [[ -f $exe ]] || { echo "no such file: $exe" >&2; exit 2; }
  exe=$(readlink -f "$exe")
fi

. scripts/lib.sh
install_packages xvfb xauth x11-apps netpbm xdotool
# Two runs at once (one per backend) share build/default: one build at a time.
[ -f build/default/build.ninja ] || cmake -S . -B build/default -G Ninja >/dev/null
flock build/default/.bench-lock cmake --build build/default --target projector-sim projector-console \
  >/dev/null
sim=$root/build/default/tools/projector-sim/projector-sim
if [[ $backend == wine ]]; then
  scripts/install-windows-deps
  windows_configure
  if [[ -z $exe ]]; then
    cmake --build build/windows --target projector-console >/dev/null
    exe=$root/build/windows/app/projector-console.exe
  fi
fi
[[ -n $exe ]] || exe=$root/build/default/app/projector-console

tmp=$(mktemp -d)
cleanup() {
  [[ $backend == wine ]] && wine_stop
  stop_started
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

caption="kelm_Test projector"

# Waits (at most a minute) for a visible window named $1; prints its id.
wait_window() {
  local id=
  visible_window() {
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1 || true)
    [ -n "$id" ]
  }
  wait_for 60 "a visible window named '$1'" visible_window "$1" || return 1
  echo "$id"
}

# Presses Return in the start-up message box $1 until the main window shows.
close_startup_message() {
  press_return() {
    xdotool windowfocus "$1" key Return 2>/dev/null || true
    xdotool search --onlyvisible --name "$caption" >/dev/null 2>&1
  }
  wait_for 60 "the main window once the start-up message is answered" press_return "$1"
}

if [[ $backend == wine ]]; then
  wine_bring_up "$tmp"   # its own prefix under $tmp, its own X server
else
  start_virtual_display 1024x768x24 "$tmp/xvfb.log"
fi

: >"$tmp/sim.out"
start_tracked "$sim" --delay-ms 100 --warmup-ms 500 --noise-every-ms "$noise" >"$tmp/sim.out"
sim_pid=${started_pids[-1]}
device=$(first_line "$tmp/sim.out" "$sim_pid")
device=$(readlink -f "$device")

if [[ $backend == wine ]]; then
  # After the server has started: Wine sets dosdevices/com1 afresh then.
  mkdir -p "$WINEPREFIX/dosdevices"
  ln -sfn "$device" "$WINEPREFIX/dosdevices/com1"
  scripts/wine-run "$exe" >"$tmp/console.log" 2>&1 &
  started_pids+=("$!")
else
  SERIAL_PORT_MAP="COM1=$device" QT_QPA_PLATFORM=xcb "$exe" >"$tmp/console.log" 2>&1 &
  started_pids+=("$!")
fi
launcher=${started_pids[-1]}

# The start-up message shows once COM1 has opened; the main window after it.
box=$(wait_window "^projector-console$")
close_startup_message "$box"
win=$(wait_window "$caption")

# The console's own process: under Wine the program's process in this prefix
# (the launcher execs the loader, which becomes the program), else the
# launcher itself.
console_pid=
find_console() {
  local pid
  if [[ $backend == qt ]]; then console_pid=$launcher; return 0; fi
  for pid in $(pgrep -f 'projector-console\.exe' 2>/dev/null || true); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" ||
      continue
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == projector-* ]] || continue
    console_pid=$pid
    return 0
  done
  return 1
}
wait_for 30 "the console's process" find_console

# The port is open when the console's process holds the simulator's device
# (under Wine too: the program's process has the device's descriptor).
holds_device() {
  local fd
  for fd in /proc/"$console_pid"/fd/*; do
    [[ $(readlink "$fd" 2>/dev/null) == "$device" ]] && return 0
  done
  return 1
}
if ! wait_for 10 "the console to hold $device" holds_device; then
  echo "the console did not open COM1 ($device)" >&2
  exit 1
fi

kb() { sed -nE "s/^$1:[[:space:]]+([0-9]+) kB/\1/p" "/proc/$console_pid/status" 2>/dev/null; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "backend $backend, console pid $console_pid, COM1 = $device," \
  "projector-sim --noise-every-ms $noise, $duration s every $interval s"
echo "$(getconf _NPROCESSORS_ONLN) CPUs online, $(nproc) usable;" \
  "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%8s %9s %9s\n' seconds "RSS MB" "peak MB"
start= min= max= last= peak= status=0
t0=$(date +%s)
while :; do
  now=$(date +%s)
  if ! kill -0 "$console_pid" 2>/dev/null; then
    echo "the console ended after $((now - t0)) s" >&2; status=1; break
  fi
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "projector-sim ended after $((now - t0)) s" >&2; status=1; break
  fi
  rss=$(kb VmRSS) hwm=$(kb VmHWM)
  [[ -n $rss ]] || { echo "no memory figures for pid $console_pid" >&2; status=1; break; }
  # The kernel updates VmHWM only now and then: a higher sample is the peak.
  peak=$((hwm > ${peak:-0} ? hwm : ${peak:-0}))
  peak=$((rss > peak ? rss : peak))
  printf '%8d %9s %9s\n' $((now - t0)) "$(mb "$rss")" "$(mb "$peak")"
  [[ -n $start ]] || start=$rss
  [[ -n $min && $min -le $rss ]] || min=$rss
  [[ -n $max && $max -ge $rss ]] || max=$rss
  last=$rss
  ((now - t0 >= duration)) && break
  sleep $((interval - ($(date +%s) - now) > 0 ? interval - ($(date +%s) - now) : 0))
done

if [[ -n $screenshot ]] && kill -0 "$console_pid" 2>/dev/null; then
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xwd -root -silent | xwdtopnm 2>/dev/null | pamcut -left "$X" -top "$Y" -width "$WIDTH" \
    -height "$HEIGHT" | pnmtopng >"$screenshot"
  echo "window picture: $screenshot"
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ -n $start ]]; then
  echo "start $(mb "$start") MB, min $(mb "$min") MB, max $(mb "$max") MB," \
    "last $(mb "$last") MB, peak $(mb "$peak") MB"
fi
exit "$status"
