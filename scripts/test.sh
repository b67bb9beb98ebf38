#!/usr/bin/env bash
# Builds the plug-in, the stand-in plug-ins and the test programs, checks the 32-bit DLL's
# shape, then runs every test with ctest under Wine inside a virtual X display: 32-bit Wine
# where this machine runs 32-bit programs, else 64-bit Wine with a 64-bit build (prepare.sh),
# and then the real 32-bit build under emulation where ../shared/q32 has the means (q32.sh).
set -euo pipefail
source "$(dirname "$0")/prepare.sh"
if [ "$build" != "$product" ]; then
  # Nothing the compiler checks of the 32-bit build is lost where it cannot run: every 32-bit
  # target builds, warning-free, with the player's record layouts asserted.
  cmake --build "$product" -j"$(nproc)"
fi
cmake --build "$build" -j"$(nproc)"
bash "$here/scripts/check_dll.sh" "$product/out_orvelle.dll"
start_sound_server
bash "$here/scripts/in_wine.sh" ctest --test-dir "$build" --output-on-failure
if [ "$build" != "$product" ]; then
  # The real product too, where a way to run 32-bit programs here comes with the clone.
  bash "$here/scripts/q32.sh" "$product"
fi
