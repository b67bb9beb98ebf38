#!/usr/bin/env bash
# Builds and runs the audio-path benchmark under 32-bit Wine.
set -euo pipefail
source "$(dirname "$0")/prepare.sh"
cmake --build "$build" -j"$(nproc)" --target orvelle_bench >/dev/null
xvfb-run -a wine "$build/orvelle_bench.exe" 2> >(grep -v "^X connection to" >&2)
