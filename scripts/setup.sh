#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, skipping what is already there.
# The argument is the mode prepare.sh picked: x86 runs the programs under 32-bit Wine, x64
# under 64-bit Wine. Both build the 32-bit DLL, the product.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
arch="${1:?usage: setup.sh x86|x64}"

has() { command -v "$1" >/dev/null 2>&1; }

need=()
has i686-w64-mingw32-g++-posix || need+=(g++-mingw-w64-i686-posix)
has i686-w64-mingw32-gcc-posix || need+=(gcc-mingw-w64-i686-posix)
# objdump and strings check the built DLL's shape.
{ has i686-w64-mingw32-objdump && has i686-w64-mingw32-strings; } ||
  need+=(binutils-mingw-w64-i686)
has cmake || need+=(cmake)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
has xvfb-run || need+=(xvfb)
has xauth || need+=(xauth)
# A sound server with null sinks, so that Wine's waveOut has a device (sound_server.sh).
has pulseaudio || need+=(pulseaudio)
{ has pactl && has parec; } || need+=(pulseaudio-utils)
case "$arch" in
  x86)
    has wine || need+=(wine)
    dpkg -s wine32:i386 >/dev/null 2>&1 || need+=(wine32:i386)
    ;;
  x64)
    has x86_64-w64-mingw32-g++-posix || need+=(g++-mingw-w64-x86-64-posix)
    has x86_64-w64-mingw32-gcc-posix || need+=(gcc-mingw-w64-x86-64-posix)
    has x86_64-w64-mingw32-windres || need+=(binutils-mingw-w64-x86-64)
    # Run directly, not through /usr/bin/wine: the 64-bit package alone is enough.
    [ -x /usr/lib/wine/wine64 ] && [ -x /usr/lib/wine/wineserver64 ] || need+=(wine64)
    # Where ../shared/q32/run32.sh is beside the clone, the real 32-bit build also runs, under
    # 32-bit Wine in user-mode emulation (scripts/q32.sh); the script installs nothing itself.
    if [ -f "$(dirname "$0")/../../shared/q32/run32.sh" ]; then
      has qemu-i386-static || need+=(qemu-user-static)
      [ -x /usr/lib/wine/wine ] || need+=(wine32:i386)
      has gcc || need+=(gcc)
    fi
    ;;
  *)
    echo "setup.sh: unknown mode '$arch' (x86 or x64)" >&2
    exit 1
    ;;
esac

if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  if printf '%s\n' "${need[@]}" | grep -q ':i386$'; then
    dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
  fi
  echo "setup: installing ${need[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" </dev/null >/dev/null
fi

# The resamplers' sources, from Debian's source packages, unpacked once into .deps/ beside the
# sources (not committed). Only their BSD-licensed files are compiled; see CMakeLists.txt.
deps="$(cd "$(dirname "$0")/.." && pwd)/.deps"
if [ ! -f "$deps/libsamplerate/src/samplerate.c" ] || [ ! -f "$deps/speexdsp/libspeexdsp/resample.c" ]; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  has dpkg-source || { $SUDO apt-get update -qq; $SUDO apt-get install -y -qq --no-install-recommends dpkg-dev </dev/null >/dev/null; }
  # apt-get source needs a deb-src entry: one for each mirror and suite the machine already
  # installs from, in the format its own entries use.
  if ! apt-get source --print-uris -qq libsamplerate0 >/dev/null 2>&1; then
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && [ "$(basename "$f")" != orvelle-deb-src.sources ] || continue
      awk 'BEGIN { RS = ""; ORS = "\n\n" }
           /(^|\n)Types:[^\n]*deb([ \t\n]|$)/ && !/(^|\n)Enabled: *no/ {
             gsub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
    done | $SUDO tee /etc/apt/sources.list.d/orvelle-deb-src.sources >/dev/null
    if [ -f /etc/apt/sources.list ]; then
      sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list |
        $SUDO tee /etc/apt/sources.list.d/orvelle-deb-src.list >/dev/null
    fi
    $SUDO apt-get update -qq
  fi
  rm -rf "$deps.tmp" && mkdir -p "$deps.tmp"
  (cd "$deps.tmp" && apt-get source -qq libsamplerate0 speexdsp >/dev/null 2>&1) || {
    echo "setup: apt-get source libsamplerate0 speexdsp failed" >&2
    exit 1
  }
  mkdir -p "$deps"
  rm -rf "$deps/libsamplerate" "$deps/speexdsp"
  mv "$deps.tmp"/libsamplerate-*/ "$deps/libsamplerate"
  mv "$deps.tmp"/speexdsp-*/ "$deps/speexdsp"
  rm -rf "$deps.tmp"
  echo "setup: unpacked the sources of libsamplerate and speexdsp into .deps/"
fi
