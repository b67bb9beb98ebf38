#!/usr/bin/env bash
# Builds out_orvelle.dll and the demo player with its recording outputs, then runs the demo
# under 32-bit Wine. An argument names a 16-bit PCM WAV file to play instead of the tone.
set -euo pipefail
source "$(dirname "$0")/prepare.sh"
cmake --build "$build" -j"$(nproc)" --target out_orvelle out_wavrec orvelle_demo
echo "Built $build/out_orvelle.dll"
echo

args=()
if [ $# -gt 0 ]; then
  # The demo is a Windows program: give it the file's Windows path.
  case "$1" in
    /*) args=("Z:${1//\//\\}") ;;
    *) args=("Z:${PWD//\//\\}\\${1//\//\\}") ;;
  esac
fi
# Wine's note about the virtual display going away at exit is no news to the user.
xvfb-run -a wine "$build/orvelle_demo.exe" "${args[@]}" 2> >(grep -v "^X connection to" >&2)
