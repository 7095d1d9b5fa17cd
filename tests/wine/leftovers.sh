#!/usr/bin/env bash
# The Wine scripts leave nothing behind in the user's home (Wine's menu
# builder writes a desktop entry and a menu for each Start-menu link an
# installer makes) or in the temporary folder (the server's directory, one
# per prefix). Runs each of them with a home and a temporary folder of its
# own, then looks at what is left there. Prints "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/../.."
passed=0 failed=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# NAME | COMMAND
cases=(
  "the installer's check|scripts/package-windows --check"
  "the Windows tests (one quick test)|scripts/test-windows -R ^Comm32\\.SendDataRightAfterOpen"
  "a console screenshot|scripts/wine-console screenshot $scratch/shot.png"
)

for row in "${cases[@]}"; do
  IFS='|' read -r name command <<<"$row"
  home=$scratch/home tmp=$scratch/tmp
  rm -rf "$home" "$tmp"
  mkdir -p "$home" "$tmp"
  rc=0
  # shellcheck disable=SC2086
  env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u WINEPREFIX \
    HOME="$home" TMPDIR="$tmp" $command >"$scratch/log" 2>&1 || rc=$?
  left=$( (cd "$scratch" && find home tmp -mindepth 1 ! -type d; find home tmp -mindepth 1 -type d -empty -path '*wine*') |
    sort | head -20)
  if [[ $rc -eq 0 && -z $left ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name (status $rc) left:"
    sed 's/^/  /' <<<"$left"
    [[ $rc -ne 0 ]] && tail -n 20 "$scratch/log"
  fi
done
echo "leftovers: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
