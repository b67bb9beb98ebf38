#!/usr/bin/env bash
# Builds the plug-in, the stand-in plug-ins and the test programs, then runs every test under
# 32-bit Wine inside a virtual X display.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"

build="${ORVELLE_BUILD:-$here/build}"
cmake -S "$here" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DORVELLE_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="${WINEPREFIX:-$build/wineprefix}"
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
