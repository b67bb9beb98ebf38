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
