#!/usr/bin/env bash
# projector-cli.exe under Wine against projector-sim must print byte for byte
# what the Linux build prints, with the same exit status: the examples of docs/windows.md
# examples and the simulator's fault options. Each run gets a fresh simulator;
# COM1 and COM9 name it on both systems (SERIAL_PORT_MAP on Linux, the
# prefix's dosdevices under Wine). Run by scripts/test-windows, which sets up
# WINEPREFIX; arguments: the Linux build dir, the Windows build dir, a
# scratch dir.
set -uo pipefail
linux=$1 windows=$2 scratch=$3
sim=$linux/tools/projector-sim/projector-sim
cli=$linux/tools/projector-cli/projector-cli
cliexe=$windows/tools/projector-cli/projector-cli.exe
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib.sh"
failed=0

# run_one SYSTEM SIMOPTIONS -- CLIARGS...: prints the output, then the status.
run_one() {
  local system=$1 simopts=$2; shift 3
  local link=$scratch/sim-$system.tty
  rm -f "$link"
  # shellcheck disable=SC2086
  "$sim" --warmup-ms 200 --cooldown-ms 200 $simopts --link "$link" >/dev/null 2>&1 &
  local simpid=$!
  wait_for --while "$simpid" 60 "projector-sim's link $link" test -e "$link"
  local dev
  dev=$(readlink -f "$link")
  local status
  if [ "$system" = linux ]; then
    SERIAL_PORT_MAP="COM1=$dev,COM9=$dev" "$cli" "$@"
    status=$?
  else
    ln -sfn "$dev" "$WINEPREFIX/dosdevices/com1"
    ln -sfn "$dev" "$WINEPREFIX/dosdevices/com9"
    "$root/scripts/wine-run" "$cliexe" "$@"
    status=$?
    rm -f "$WINEPREFIX/dosdevices/com1" "$WINEPREFIX/dosdevices/com9"
  fi
  echo "exit status $status"
  kill "$simpid" 2>/dev/null
  wait "$simpid" 2>/dev/null
}

compare() {
  local name=$1 simopts=$2
  shift 2
  run_one linux "$simopts" "$@" >"$scratch/linux.out" 2>/dev/null
  run_one windows "$simopts" "$@" >"$scratch/windows.out" 2>/dev/null
  if cmp -s "$scratch/linux.out" "$scratch/windows.out"; then
    echo "same: $name ($(wc -c <"$scratch/linux.out") bytes, $(tail -1 "$scratch/linux.out"))"
  else
    echo "DIFFERENT: $name"
    diff <(od -c "$scratch/linux.out") <(od -c "$scratch/windows.out") | head -20
    failed=1
  fi
}

compare "docs/windows.md: two queries" "" -- COM1 '*pow=?#' '*lampm=?#'
compare "docs/windows.md: hex command" "" -- --hex '\\.\COM9' '0D 2A 70 6F 77 3D 6F 6E 23 0D'
compare "docs/windows.md: with a trace" "" -- --trace "$scratch/cli-trace.log" COM1 '*pow=on#'
compare "delay" "--delay-ms 100" -- COM1 '*pow=?#' ''
compare "byte gap" "--byte-gap-ms 60" -- COM1 '*pow=?#'
compare "noise" "--noise" -- COM1 '*pow=?#' '*vol=?#'
compare "hang-up" "--hangup-after 1" -- --wait 500 COM1 '*pow=?#' '*pow=?#'
compare "stall" "--stall" -- --wait 300 COM1 '*pow=?#'
compare "unmapped port" "" -- COM200 '*pow=?#'
exit $failed
