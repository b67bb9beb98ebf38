#!/usr/bin/env bash
# sound_server.sh start DIR | stop DIR: a PulseAudio server of our own with null sinks, as a
# user's desktop has a sound server, so that Wine's waveOut opens on a machine with no sound
# card. A null sink plays in real time (ALSA's null device plays as fast as it is fed). Started
# in the foreground under setsid, in a runtime folder under DIR, and stopped by its PID; nothing
# of the machine's own setup is touched. `start` prints the environment a client needs, as
# shell to evaluate, and fails when no server came up.
set -uo pipefail
action=${1:?start or stop}; dir=${2:?a folder for the server}
run=$dir/pulse-run

stop() {
  for p in keeper server; do
    if [ -f "$run/$p.pid" ]; then
      kill "$(cat "$run/$p.pid")" 2>/dev/null
      for _ in $(seq 50); do kill -0 "$(cat "$run/$p.pid")" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$(cat "$run/$p.pid")" 2>/dev/null
      rm -f "$run/$p.pid"
    fi
  done
}

case $action in
  start)
    stop
    command -v pulseaudio >/dev/null && command -v parec >/dev/null && command -v pactl >/dev/null || {
      echo "sound_server.sh: pulseaudio, parec or pactl is missing" >&2; exit 2; }
    mkdir -p "$run/home" "$run/xdg/pulse"
    chmod 700 "$run/xdg"
    cat > "$run/server.pa" <<PA
load-module module-native-protocol-unix socket=$run/xdg/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=nullsink rate=44100 channels=2
set-default-sink nullsink
set-default-source nullsink.monitor
PA
    # libpulse in the clients (Wine, parec) must not start a server of its own.
    echo "autospawn = no" > "$run/client.conf"
    export HOME=$run/home XDG_RUNTIME_DIR=$run/xdg PULSE_CLIENTCONFIG=$run/client.conf
    export PULSE_SERVER=unix:$run/xdg/pulse/native
    setsid pulseaudio -n -F "$run/server.pa" --daemonize=no --system=no --exit-idle-time=-1 \
      --use-pid-file=no --realtime=no --high-priority=no >"$run/server.log" 2>&1 &
    echo $! > "$run/server.pid"
    for _ in $(seq 100); do
      pactl info >/dev/null 2>&1 && break
      sleep 0.1
    done
    if ! pactl info >/dev/null 2>&1; then
      echo "sound_server.sh: the server did not come up; its log:" >&2
      sed 's/^/  /' "$run/server.log" >&2
      stop
      exit 1
    fi
    # An idle null sink renders in 2 s blocks, and a stream opened on it then plays slow for a
    # while: a reader on its monitor keeps it rendering in small steps.
    setsid parec --latency-msec=10 -d nullsink.monitor --raw >/dev/null 2>"$run/keeper.log" &
    echo $! > "$run/keeper.pid"
    # What a client needs, for the caller to evaluate.
    echo "export PULSE_SERVER='$PULSE_SERVER' PULSE_CLIENTCONFIG='$PULSE_CLIENTCONFIG'"
    ;;
  stop) stop ;;
  *) echo "sound_server.sh: start or stop, not $action" >&2; exit 2 ;;
esac
exit 0
