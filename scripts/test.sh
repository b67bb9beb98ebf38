#!/usr/bin/env bash
# Builds the plug-in, the stand-in plug-ins and the test programs, then runs every test under
# 32-bit Wine inside a virtual X display.
set -euo pipefail
source "$(dirname "$0")/prepare.sh"
cmake --build "$build" -j"$(nproc)"

# One persistent wineserver for the whole run keeps each test program's start fast.
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  wineboot -i >/dev/null 2>&1 || true
  # No window manager runs here: unmanaged windows spare a two-second wait for one at every
  # message box that closes.
  wine reg add "HKCU\\Software\\Wine\\X11 Driver" /v Managed /d N /f >/dev/null 2>&1 || true
  wineserver -p
  status=0
  ctest --test-dir "$1" --output-on-failure || status=$?
  wineserver -k || true
  exit $status' _ "$build"
