#!/usr/bin/env bash
# Builds out_orvelle.dll, checks its shape, builds the demo player with its recording outputs
# and runs the demo under Wine: the 32-bit build under 32-bit Wine where this machine runs
# 32-bit programs, else a 64-bit build of the same sources under 64-bit Wine (prepare.sh).
# An argument names a 16-bit PCM WAV file to play instead of the tone.
set -euo pipefail
source "$(dirname "$0")/prepare.sh"
demo_targets=(out_orvelle out_wavrec orvelle_demo)
if [ "$build" = "$product" ]; then
  cmake --build "$product" -j"$(nproc)" --target "${demo_targets[@]}"
else
  cmake --build "$product" -j"$(nproc)" --target out_orvelle
  cmake --build "$build" -j"$(nproc)" --target "${demo_targets[@]}"
fi
bash "$here/scripts/check_dll.sh" "$product/out_orvelle.dll"
echo "Built $product/out_orvelle.dll"
[ "$build" = "$product" ] || echo "The demo runs the 64-bit build in $build."
echo

args=()
if [ $# -gt 0 ]; then
  # The demo is a Windows program: give it the file's Windows path.
  case "$1" in
    /*) args=("Z:${1//\//\\}") ;;
    *) args=("Z:${PWD//\//\\}\\${1//\//\\}") ;;
  esac
fi
start_sound_server
bash "$here/scripts/in_wine.sh" "$wine" "$build/orvelle_demo.exe" "${args[@]}"
