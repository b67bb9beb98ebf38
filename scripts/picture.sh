#!/usr/bin/env bash
# Makes docs/timing-dialog.png, the picture of the timing dialog in the README: a test opens the
# dialog under the virtual display with stand-in outputs while a track plays (two copies of one
# sound card's plug-in and a disk writer with a long description) and saves what the screen
# shows of it; ImageMagick, installed here when missing, turns that into the PNG.
set -euo pipefail
source "$(dirname "$0")/prepare.sh"
cmake --build "$build" -j"$(nproc)" --target test_delay >/dev/null
# ImageMagick's own convert: a machine may have another program of that name.
if ! convert -version 2>/dev/null | grep -q ImageMagick; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends imagemagick </dev/null >/dev/null
fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
ORVELLE_PICTURE="$tmp/timing-dialog.bmp" bash "$here/scripts/in_wine.sh" "$wine" \
  "$build/tests/test_delay.exe" --gtest_filter=TimingDialog.Picture >"$tmp/log" 2>&1 ||
  { cat "$tmp/log" >&2; exit 1; }
mkdir -p "$here/docs"
/usr/bin/convert "$tmp/timing-dialog.bmp" -strip "$here/docs/timing-dialog.png"
echo "Made $here/docs/timing-dialog.png"
