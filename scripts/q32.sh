#!/usr/bin/env bash
# Runs the real 32-bit build in build/ on a machine whose kernel refuses 32-bit programs: the
# demo and the test programs that prove what only the 32-bit build can, each under
# ../shared/q32/run32.sh (32-bit Wine in user-mode emulation, some ten times slower). Where that
# script is not beside this clone, says so and skips. Exits 1 when any of them failed.
#
#   q32.sh BUILD_DIR     the 32-bit build, already built
set -uo pipefail
product="$(cd "${1:?usage: q32.sh path/to/build}" && pwd)"
here="$(cd "$(dirname "$0")/.." && pwd)"
run32="$(cd "$here/.." && pwd)/shared/q32/run32.sh"
if [ ! -f "$run32" ]; then
  echo "Skipped the real 32-bit build under emulation: no ../shared/q32/run32.sh beside this clone."
  exit 0
fi

# A prefix and the script's shim of this build's own, never the 64-bit tests' prefix.
export Q32_HOME="$product/q32"
export WINEPREFIX="$Q32_HOME/prefix"
# Without the sound server the test command started: 32-bit Wine's PulseAudio client crashes the
# emulated process as it exits (qemu: "uncaught target signal 11", every check passed, 3 of 3
# runs of the demo), in the client library's own threads. waveOut then has no device, and the
# demo leaves the waveOut output out and says so; the 64-bit run plays it.
unset PULSE_SERVER PULSE_CLIENTCONFIG
# The programs run up to ten times slower here: the tests' watchdog allows each test ten times
# its native limit of 60 s (a table of clocks gone wrong takes 3 s natively, 90 s here).
export ORVELLE_TEST_WATCHDOG_S=600
# Quiet, but for the one message that tells the emulation itself failed (below).
export WINEDEBUG=-all,err+winediag
# Every Windows thread of 32-bit Wine ends in glibc's pthread_exit, which loads libgcc_s the
# first time, late in the process, where under emulation that load fails now and then: the thread
# then aborts or hangs and the program crashes as it exits (status 139), all its tests passed.
# Loaded at the start of each emulated process, beside the shim run32.sh preloads itself, it is
# there when a thread ends. ($LIB is for each process's own loader to expand.)
export Q32_QEMU_OPTS="-E LD_PRELOAD=$Q32_HOME/\$LIB/mmapfix.so:libgcc_s.so.1"

# Each program, what it is given, and the longest it may take. Under emulation the programs'
# own waits are the same as natively: each waits for the event it needs, not a fixed time.
programs=(
  # The product loaded and played as the player does: records, entries, lining up, in step,
  # one output's channels, checked against the recorders' files. Its bars on how close the
  # outputs are heard are five times looser here: the emulated playback thread may be held up
  # for milliseconds between its calls to the two outputs.
  "orvelle_demo.exe"
  # The record read at the player's 32-bit layout, its one export, the version resource, the
  # host's lookups and the INI file.
  "tests/test_host.exe"
  # Every entry as the player calls it (cdecl), which plug-in gets each call and which answer
  # comes back.
  "tests/test_fanout.exe"
  # The audio path's bytes: each output's level and channels for every sample width, the
  # alignment clicks mixed in, the silence of a delay and its byte counts, the primary's clock.
  "tests/test_shape.exe"
  "tests/test_clicks.exe"
  "tests/test_delay.exe --gtest_filter=Delay.*"
  # Keeping in step, with the filter's arithmetic as this build does it: through the plug-in
  # behind a slow, irregular player and a pause; in simulated time on a corrected sine, with
  # readings held and clocks gone wrong.
  "tests/test_in_step.exe --gtest_filter=InStep.AfterRunningOutOfAudio*:*InStepPause.*"
  "tests/test_follow.exe --gtest_filter=Follow.SineThroughAnOutputCorrectedAt*:Follow.ReadingsHeld*:Follow.AClockGoneWrong*"
)

echo
echo "The real 32-bit build under emulation (../shared/q32/run32.sh):"
passed=0 failed=0 started=$SECONDS
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
for entry in "${programs[@]}"; do
  read -r -a words <<<"$entry"
  program="${words[0]}"
  name="$(basename "$program" .exe)"
  for attempt in 1 2 3; do
    begun=$SECONDS
    status=0
    ORVELLE_DEMO_TIMING=5 timeout -k 20 900 bash "$run32" "$product/$program" "${words[@]:1}" \
      >"$log" 2>&1 ||
      status=$?
    # 32-bit Wine's desktop process (explorer.exe) often crashes under emulation, as it starts
    # or soon after: then the program gets no windows ("explorer process failed to start"), or
    # X refuses a window that went with it and Xlib ends the program. Either way the program
    # was not what failed: that, and only that, runs again, twice at most.
    if [ $status != 0 ] && [ $attempt -lt 3 ] &&
      grep -qE "explorer process failed to start|^X Error of failed request" "$log"; then
      echo "  $name: the emulated desktop went away under it ($(grep -m1 -oE \
        "explorer process failed to start|X Error of failed request" "$log")); running it again"
      continue
    fi
    break
  done
  took=$((SECONDS - begun))
  if [ $status = 0 ]; then
    tests="$(grep -c '^\[       OK \]' "$log")"
    if [ "$tests" -gt 0 ]; then
      echo "  $name: $tests tests passed (${took} s)"
    else
      echo "  $name: ran to its end, exit status 0 (${took} s)"
    fi
    passed=$((passed + 1))
  else
    echo "  $name: FAILED, exit status $status (${took} s); what it printed:"
    sed 's/^/    /' "$log"
    failed=$((failed + 1))
  fi
done
echo "The 32-bit programs under emulation took $(((SECONDS - started + 30) / 60)) min."
echo "Emulated: $passed passed, $failed failed"
[ $failed = 0 ]
