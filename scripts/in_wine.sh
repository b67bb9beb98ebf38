#!/usr/bin/env bash
# Runs one command (a Windows program under $ORVELLE_WINE, or ctest) inside a virtual X
# display, in the Wine prefix prepare.sh chose, with one wineserver for the whole run.
# Exits with the command's status.
set -uo pipefail

inner() {
  # Creates the prefix on first use; later runs only check it.
  "$ORVELLE_WINE" wineboot -i >/dev/null 2>&1 || true
  # No window manager runs here: unmanaged windows spare a two-second wait for one at every
  # message box that closes.
  "$ORVELLE_WINE" reg add "HKCU\\Software\\Wine\\X11 Driver" /v Managed /d N /f >/dev/null 2>&1 ||
    true
  # With a sound server of ours, its sinks are Wine's sound devices.
  if [ -n "${PULSE_SERVER:-}" ]; then
    "$ORVELLE_WINE" reg add "HKCU\\Software\\Wine\\Drivers" /v Audio /d pulse /f >/dev/null 2>&1 || true
  fi
  # One persistent wineserver keeps each program's start fast.
  "$ORVELLE_WINESERVER" -p
  local status=0
  "$@" || status=$?
  "$ORVELLE_WINESERVER" -k || true
  return $status
}

if [ "${1:-}" = --inner ]; then
  shift
  inner "$@"
  exit $?
fi
# Wine's note about the virtual display going away at exit is no news to the user.
xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" --inner "$@" 2> >(grep -v "^X connection to" >&2)
