# Helpers shared by the scripts in this folder; sourced, never run.
#   install_packages PKG...    installs the Debian packages that are missing
#   start_tracked CMD...       starts CMD in the background and remembers it
#   stop_started               stops what start_tracked started, newest first
#   start_virtual_display WxHxD LOG   a private X server (Xvfb); sets DISPLAY
#   ctest_counts JUNIT         "TOTAL FAILED SKIPPED" from ctest --output-junit
#   wait_for [--while PID] SECONDS WHAT CMD...   waits until CMD succeeds
#   windows_configure          configures build/windows (GUI on) when it is not yet
#   find_wine, wine_env, wine_bring_up DIR, wine_stop: Wine in a private prefix

# Runs apt-get as root (directly, or through sudo when there is one); waits
# up to 5 minutes for a dpkg lock that another install holds.
lib_apt() {
  local run=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null ||
      { echo "${0##*/}: installing needs root: run this as root, or install sudo" >&2; return 1; }
    run=(sudo)
  fi
  "${run[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get -o DPkg::Lock::Timeout=300 "$@"
}

install_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "Installing: ${missing[*]}"
  lib_apt update -q
  lib_apt install -y -q --no-install-recommends "${missing[@]}"
}

started_pids=()

start_tracked() {
  "$@" &
  started_pids+=("$!")
}

# Every process started, newest first: ended and waited for, by its pid only.
stop_started() {
  local i
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
    kill "${started_pids[i]}" 2>/dev/null || true
    wait "${started_pids[i]}" 2>/dev/null || true
  done
  started_pids=()
}

# wait_for [--while PID] SECONDS WHAT COMMAND...: runs COMMAND every 50 ms
# until it succeeds. Gives up (status 1) when SECONDS have passed by the
# clock, so that a slow loop on a busy machine does not shorten the wait, or
# as soon as process PID has ended; either way it says on standard error
# what it waited for and how long.
wait_for() {
  # Its locals are prefixed: COMMAND may be a caller's function that reads
  # the caller's own variables, which bash's dynamic scope would shadow.
  local wf_pid=
  [[ $1 == --while ]] && { wf_pid=$2; shift 2; }
  local wf_limit=$1 wf_what=$2; shift 2
  local wf_start=${EPOCHREALTIME/[.,]/} wf_now
  while ! "$@"; do
    wf_now=${EPOCHREALTIME/[.,]/}
    if [[ -n $wf_pid ]] && ! kill -0 "$wf_pid" 2>/dev/null; then
      echo "${0##*/}: gave up waiting for $wf_what after $(((wf_now - wf_start) / 1000)) ms:" \
        "the process it waited on ($wf_pid) has ended" >&2
      return 1
    fi
    if ((wf_now - wf_start >= wf_limit * 1000000)); then
      echo "${0##*/}: waited $wf_limit s for $wf_what; it did not happen" >&2
      return 1
    fi
    sleep 0.05
  done
}

# Waits until file $1 holds a first line (at most a minute) while pid $2
# runs; prints that line.
first_line() {
  wait_for --while "$2" 60 "a first line in $1" has_line "$1" || return 1
  head -n 1 "$1"
}

# has_line FILE: FILE holds at least one whole line.
has_line() {
  [[ -s $1 && $(wc -l <"$1") -ge 1 ]]
}

start_virtual_display() {
  local size=$1 log=$2 number
  : >"$log.display"
  start_tracked Xvfb -displayfd 3 -screen 0 "$size" -nolisten tcp 3>"$log.display" 2>"$log"
  if ! number=$(first_line "$log.display" "${started_pids[-1]}"); then
    cat "$log" >&2
    echo "${0##*/}: Xvfb did not start" >&2
    return 1
  fi
  export DISPLAY=":$number"
}

# Reads the summary of a CTest JUnit file: tests, failures and those not run
# (skipped by the test itself, or disabled).
ctest_counts() {
  [[ -s $1 ]] || return 1
  local head tests failures skipped disabled
  head=$(sed -n '/<testsuite/,/>/p' "$1" | tr '\n\t' '  ')
  tests=$(sed -nE 's/.* tests="([0-9]+)".*/\1/p' <<<"$head")
  failures=$(sed -nE 's/.* failures="([0-9]+)".*/\1/p' <<<"$head")
  skipped=$(sed -nE 's/.* skipped="([0-9]+)".*/\1/p' <<<"$head")
  disabled=$(sed -nE 's/.* disabled="([0-9]+)".*/\1/p' <<<"$head")
  [[ -n $tests && -n $failures ]] || return 1
  echo "$tests $failures $((${skipped:-0} + ${disabled:-0}))"
}

# Configures build/windows with the GUI, only when it is not so already: the
# build itself reruns CMake when a CMake file changed, so a configure on
# every run would only cost time (and rebuild what depends on the cache).
windows_configure() {
  if [[ -f build/windows/build.ninja ]] &&
     grep -qx 'BUILD_GUI:BOOL=ON' build/windows/CMakeCache.txt 2>/dev/null; then
    return 0
  fi
  cmake --preset windows -DBUILD_GUI=ON >/dev/null
}

# WINE64 (the loader) and WINESERVER: Debian's 64-bit ones, else the PATH's.
find_wine() {
  [[ -n ${WINESERVER:-} && -n ${WINE64:-} ]] && return 0
  local w
  for w in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
    [[ -n $w && -x $w ]] && { WINE64=$w; break; }
  done
  for w in /usr/lib/wine/wineserver64 "$(command -v wineserver || true)"; do
    [[ -n $w && -x $w ]] && { WINESERVER=$w; break; }
  done
  [[ -n ${WINE64:-} && -n ${WINESERVER:-} ]] ||
    { echo "${0##*/}: Wine is not installed (scripts/install-windows-deps)" >&2; return 1; }
  export WINE64 WINESERVER
}

# Quiet Wine without the browser and .NET installers, and without its menu
# builder, which would write desktop entries and menus into the user's home
# for every program an installer links into the Start menu.
wine_env() {
  export WINEDEBUG=${WINEDEBUG:--all}
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
  [[ $WINEDLLOVERRIDES == *winemenubuilder* ]] ||
    WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe=d"
}

# Wine in a fresh prefix under DIR on a private X server, with the shims that
# let a pty stand for a serial port (modem lines) and keep the machine's own
# serial devices out, so that COMn is only what the prefix maps. The server
# stays up (persistent) until wine_stop.
wine_bring_up() {
  local dir=$1
  find_wine
  wine_env
  export WINEPREFIX=${WINEPREFIX:-$dir/prefix}
  gcc -O2 -Wall -Wextra -shared -fPIC -o "$dir/pty_modem_lines.so" tests/wine/pty_modem_lines.c -ldl
  gcc -O2 -Wall -Wextra -shared -fPIC -o "$dir/no_machine_ports.so" tests/wine/no_machine_ports.c -ldl
  export WINE_PRELOAD=$dir/pty_modem_lines.so:$dir/no_machine_ports.so
  start_virtual_display 1024x768x24 "$dir/xvfb.log"
  # The prefix first, by a server that starts with it and ends when it is
  # made (waited for); then the persistent server and one plain wineboot
  # on it, so that the session has one service manager. (A persistent server
  # before the prefix, with a second wineboot, left two or three, and every
  # service start then stalled for 10 s.)
  LD_PRELOAD=$WINE_PRELOAD${LD_PRELOAD:+:$LD_PRELOAD} wine_make_prefix
  "$WINESERVER" -f -p 2>"$dir/wineserver.log" &
  wine_server_pid=$!
  scripts/wine-run wineboot >/dev/null 2>&1
  local managers
  managers=$(wine_service_managers)
  [[ $managers -eq 1 ]] ||
    { echo "${0##*/}: $managers service managers (services.exe) in $WINEPREFIX, not one" >&2; return 1; }
}

# Makes WINEPREFIX (once: it is marked made) and waits until the server that
# made it has ended. The caller preloads the shims (LD_PRELOAD), so that
# the machine's own serial devices get no COMn in it.
wine_make_prefix() {
  [[ -f $WINEPREFIX/.made ]] && return 0
  mkdir -p "$WINEPREFIX"
  WINELOADER=$WINE64 "$WINE64" wineboot --init >/dev/null 2>&1
  "$WINESERVER" -w
  touch "$WINEPREFIX/.made"
}

# How many services.exe run in WINEPREFIX (by the prefix in their
# environment).
wine_service_managers() {
  local pid n=0
  for pid in $(pgrep -x services.exe 2>/dev/null || true); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" &&
      n=$((n + 1))
  done
  echo "$n"
}

# Ends every Wine process of WINEPREFIX (this prefix's session only), waits
# for its server to exit, and removes the server's directory in the
# temporary folder, which the server leaves behind.
wine_stop() {
  [[ -n ${WINEPREFIX:-} && -d $WINEPREFIX ]] || return 0
  find_wine || return 0
  "$WINESERVER" -k 2>/dev/null || true
  if [[ -n ${wine_server_pid:-} ]]; then
    kill "$wine_server_pid" 2>/dev/null || true
    wait "$wine_server_pid" 2>/dev/null || true
    wine_server_pid=
  fi
  "$WINESERVER" -w 2>/dev/null || true
  local name
  name=$(cat "$WINEPREFIX/wineserver" 2>/dev/null || true)
  if [[ $name =~ ^wine-[A-Za-z0-9]+$ ]]; then
    rm -rf "${TMPDIR:-/tmp}/$name"
    [[ ${TMPDIR:-/tmp} == /tmp ]] || rm -rf "/tmp/$name"
  fi
}
