#!/usr/bin/env bash
# Builds out_orvelle.dll (and the demo player with its companion plug-ins), then runs the demo
# under 32-bit Wine. Arguments are passed to the demo: a 16-bit PCM WAV file to play instead of
# the generated tone.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"

build="${ORVELLE_BUILD:-$here/build}"
cmake -S "$here" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target out_orvelle
echo "Built $build/out_orvelle.dll"
