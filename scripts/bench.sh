#!/usr/bin/env bash
# Builds and runs the audio-path benchmark under Wine: the 32-bit build under 32-bit Wine where
# this machine runs 32-bit programs, else a 64-bit build under 64-bit Wine (prepare.sh).
set -euo pipefail
source "$(dirname "$0")/prepare.sh"
cmake --build "$build" -j"$(nproc)" --target orvelle_bench >/dev/null
bash "$here/scripts/in_wine.sh" "$wine" "$build/orvelle_bench.exe"
