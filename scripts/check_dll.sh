#!/usr/bin/env bash
# Checks, without running it, that a built out_orvelle.dll has the shape a 32-bit player needs:
# a PE32 image for i386, one undecorated export, nothing to load beside it but Windows' own
# libraries, and its version resource. Fails loudly on the first thing that is wrong.
set -euo pipefail
dll="${1:?usage: check_dll.sh path/to/out_orvelle.dll}"
objdump=i686-w64-mingw32-objdump
strings=i686-w64-mingw32-strings

fail() {
  echo "check_dll.sh: $dll: $*" >&2
  echo "check_dll.sh: this is not a DLL the player can load." >&2
  exit 1
}

[ -f "$dll" ] || fail "no such file"
header="$($objdump -f "$dll" 2>&1)" || fail "not a 32-bit x86 Windows image (${header##*: })"
grep -q 'file format pei-i386$' <<<"$header" && grep -q '^architecture: i386,' <<<"$header" ||
  fail "not a 32-bit x86 image ($(sed -n 's/.*file format //p' <<<"$header"))"

pe="$($objdump -p "$dll")"
grep -Eq '^Magic[[:space:]]+010b[[:space:]]' <<<"$pe" || fail "its optional header is not PE32"
sed -n '/^Characteristics/,/^$/p' <<<"$pe" | grep -qx '[[:space:]]*DLL' || fail "not a DLL"

# One function exported, by name, undecorated: a player looks it up by this exact name.
functions="$(grep -m1 -E '^[[:space:]]*Export Address Table[[:space:]]+[0-9a-f]+$' <<<"$pe" |
  awk '{print $NF}')"
names="$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' <<<"$pe")"
[ "$names" = winampGetOutModule ] ||
  fail "exports '$(echo $names)' by name instead of winampGetOutModule alone"
[ "$((16#${functions:-0}))" = 1 ] || fail "exports $((16#${functions:-0})) functions instead of one"

# A compiler runtime DLL (libstdc++, libgcc, winpthread) is not beside the plug-in in a
# player's folder: the library would not load.
imports="$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$pe")"
for name in $imports; do
  case "${name,,}" in
    kernel32.dll | user32.dll | msvcrt.dll) ;;
    *) fail "imports $name; only KERNEL32.dll, USER32.dll and msvcrt.dll may be needed" ;;
  esac
done

# The player's plug-in list and Windows' file properties read the version resource.
$objdump -h "$dll" | grep -q ' \.rsrc ' || fail "has no resource section"
text="$($strings -el "$dll")"
grep -qx 'VS_VERSION_INFO' <<<"$text" || fail "has no version resource"
grep -qx 'Orvelle v1.3 (x86)' <<<"$text" || fail "its version resource does not name Orvelle v1.3 (x86)"

echo "Checked $dll: PE32 for i386, exports winampGetOutModule alone, imports only" \
  "$(echo $imports), version resource \"Orvelle v1.3 (x86)\"."
