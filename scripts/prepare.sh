# Sourced by the build, test and benchmark scripts: picks the mode, installs what is missing,
# configures the builds and sets Wine up to run their programs quietly.
#
# The product is the 32-bit DLL, always built in $product (build/). Where this machine's kernel
# runs 32-bit programs, that build is the one whose programs run, under 32-bit Wine. Where it
# does not, a 64-bit build of the same sources in $build (build-x64/) runs under 64-bit Wine.
# ORVELLE_ARCH=x86 or x64 forces a mode; ORVELLE_BUILD names the folder of the build that runs.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Runs a hand-made 32-bit Linux program (93 bytes that only call exit(0)) and tells whether it
# ran. It depends on nothing installed, unlike Wine's own loader, whose absence would look the
# same as a kernel that refuses. Sets probe_said to what the attempt printed.
runs_32bit_programs() {
  local dir status=0
  dir="$(mktemp -d)"
  {
    # ELF header: 32-bit, little-endian, an i386 executable starting at 0x08048054, whose one
    # program header follows this 52-byte header.
    printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00'
    printf '\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00'
    printf '\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00'
    # Program header: the whole file, 0x5d bytes, loaded read-only and executable at 0x08048000.
    printf '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08'
    printf '\x5d\x00\x00\x00\x5d\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00'
    # xor ebx, ebx; mov eax, 1 (exit); int 0x80: the 32-bit system call, so only a kernel
    # that runs 32-bit programs gets this far.
    printf '\x31\xdb\xb8\x01\x00\x00\x00\xcd\x80'
  } >"$dir/probe"
  chmod +x "$dir/probe"
  probe_said="$("$dir/probe" 2>&1)" || status=$?
  probe_said="${probe_said##*: }"  # the reason alone, without the shell's name and the path
  rm -rf "$dir"
  return $status
}

case "${ORVELLE_ARCH:-}" in
  "")
    if runs_32bit_programs; then
      arch=x86
      echo "This machine runs 32-bit programs: testing the 32-bit DLL itself under 32-bit Wine."
    elif [[ "$probe_said" == *"Exec format error"* ]]; then
      arch=x64
      echo "This machine's kernel does not run 32-bit programs: testing a 64-bit build of the same sources under 64-bit Wine."
    else
      arch=x64
      echo "A 32-bit test program fails here (${probe_said:-no message}): testing a 64-bit build of the same sources under 64-bit Wine."
    fi
    ;;
  x86)
    if ! runs_32bit_programs; then
      echo "ORVELLE_ARCH=x86, but this machine does not run 32-bit programs (a 32-bit test" \
        "program fails: ${probe_said:-no message}), so 32-bit Wine cannot start here." \
        "Leave ORVELLE_ARCH unset, or set ORVELLE_ARCH=x64, to test a 64-bit build instead." >&2
      exit 1
    fi
    arch=x86
    echo "ORVELLE_ARCH=x86: testing the 32-bit DLL itself under 32-bit Wine."
    ;;
  x64)
    arch=x64
    echo "ORVELLE_ARCH=x64: testing a 64-bit build of the same sources under 64-bit Wine."
    ;;
  *)
    echo "ORVELLE_ARCH is '$ORVELLE_ARCH': it must be x86, x64 or unset." >&2
    exit 1
    ;;
esac

bash "$here/scripts/setup.sh" "$arch"

# A warning fails the build: both builds are kept warning-free.
configure() {
  cmake -S "$here" -B "$1" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/$2" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
}

if [ "$arch" = x86 ]; then
  build="${ORVELLE_BUILD:-$here/build}"
  product="$build"
  configure "$build" mingw-i686.cmake
  wine=wine
  wineserver=wineserver
else
  build="${ORVELLE_BUILD:-$here/build-x64}"
  product="$here/build"
  configure "$product" mingw-i686.cmake
  configure "$build" mingw-x86_64.cmake
  # /usr/bin/wine picks the 32-bit loader whenever it is installed; the 64-bit one is run
  # directly, and told that it is the loader.
  wine=/usr/lib/wine/wine64
  wineserver=/usr/lib/wine/wineserver64
  export WINELOADER="$wine" WINESERVER="$wineserver" WINEARCH=win64
fi

# Wine takes its code page from the locale: under LANG unset, C or POSIX it cannot name a file
# with 8-bit characters (out_\xe9t\xe9.dll), so every run gets one UTF-8 locale that glibc always has.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset LANGUAGE

# A program that crashes fails at once instead of waiting in Wine's debugger.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
export WINEPREFIX="${WINEPREFIX:-$build/wineprefix}"
export ORVELLE_WINE="$wine" ORVELLE_WINESERVER="$wineserver"

# A sound server of our own, with a null sink that plays in real time, so that Wine's waveOut
# has a device on a machine with no sound card: the output plug-ins written by others play
# through it. Stopped when the script exits, however it ends.
start_sound_server() {
  local exports
  if exports="$(bash "$here/scripts/sound_server.sh" start "$build")"; then
    eval "$exports"
    export ORVELLE_SOUND_SERVER=1
    trap 'bash "$here/scripts/sound_server.sh" stop "$build"' EXIT
  else
    echo "No sound server started: what needs a sound device says it skips."
  fi
}
