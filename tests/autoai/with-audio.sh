#!/bin/bash
# Runs a command against a private PulseAudio server with a null sink
# "nullsink" (the default output) and a second one "othersink", and, with
# --speech, a private speech-dispatcher on that server. Everything lives in a
# private temporary folder and is stopped by pid.
set -u
. "$(dirname "$0")/../services/private-env.sh"
speech=""

# True once an SSIP server answers on the unix socket $1.
speechd_answers() {
  /usr/bin/python3 - "$1" <<'PY' 2>/dev/null
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
s.sendall(b"QUIT\r\n")
sys.exit(0 if s.recv(64).startswith(b"231") else 1)
PY
}
if [ "${1:-}" = "--speech" ]; then speech=1; shift; fi
private_env autoai-audio

pulseaudio --daemonize=no --system=false --exit-idle-time=-1 --disallow-exit \
  --realtime=no --high-priority=no --disable-shm=yes --use-pid-file=no -n \
  --log-target=stderr \
  --load="module-native-protocol-unix socket=$T/pulse.sock auth-anonymous=1" \
  --load="module-null-sink sink_name=nullsink rate=48000" \
  --load="module-null-sink sink_name=othersink rate=44100 channels=1" \
  </dev/null >"$T/pulse.log" 2>&1 &
pids+=($!)
export PULSE_SERVER="unix:$T/pulse.sock"
up=""
for _ in $(seq 400); do pactl info >/dev/null 2>&1 && { up=1; break; }; sleep 0.05; done
if [ -z "$up" ]; then
  echo "pulseaudio did not come up" >&2
  cat "$T/pulse.log" >&2
  exit 1
fi
pactl set-default-sink nullsink

if [ -n "$speech" ]; then
  mkdir -p "$XDG_RUNTIME_DIR/speech-dispatcher"
  export SPEECHD_ADDRESS="unix_socket:$XDG_RUNTIME_DIR/speech-dispatcher/speechd.sock"
  speech-dispatcher -s -t 0 -c unix_socket -S "$XDG_RUNTIME_DIR/speech-dispatcher/speechd.sock" \
    >"$T/speechd.log" 2>&1 &
  pids+=($!)
  # The socket file shows up before the server accepts; a client that finds
  # no server starts one of its own, so wait until this one answers.
  if ! wait_for 30 speechd_answers "$XDG_RUNTIME_DIR/speech-dispatcher/speechd.sock"; then
    echo "speech-dispatcher did not come up" >&2
    cat "$T/speechd.log" >&2
    exit 1
  fi
fi

AUTOAI_PRIVATE_DIR="$T" "$@"
