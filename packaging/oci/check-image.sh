#!/usr/bin/env bash
# Builds the image from the packages (build-image) and runs it as an
# operator would, on loopback with a configuration mount and a state volume:
# the status query answers, a pinned login works and still works after the
# container restarts (the signing key kept in the volume), /livez and /readyz
# answer, `podman stop` drains (readiness fails at once, connected clients go
# on relaying, new ones are refused, the log ends with the stop lines), and a
# stopped process (SIGSTOP) fails /livez within the probe's timeout.
# usage: check-image.sh DEB_DIR KAVORA_STATUS KAVORA_LOAD KAVORA_CHAT_BOT SCRATCH_DIR
# Exit 77 (skipped) without root, podman, buildah, mmdebstrap or curl.
# KAVORA_IMAGE=TAG checks that image instead of building one.
set -euo pipefail

debs="$1" status_tool="$2" load_tool="$3" bot="$4" scratch="$5"
here="$(cd "$(dirname "$0")" && pwd)"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: not root; the image was not checked"
  exit 77
fi
source "$here/../check-support.sh"
skip_without "the image was not checked (scripts/setup-deps --tests installs it)" podman buildah mmdebstrap curl
# Inside a root that itself sits on overlayfs the overlay driver cannot
# stack; the copying driver works there, only slower. Where no driver works
# the image cannot be held here at all.
if ! podman info >/dev/null 2>&1; then
  export STORAGE_DRIVER=vfs
  if ! why="$(podman info 2>&1 >/dev/null)"; then
    echo "SKIP: podman cannot keep images here; the image was not checked: ${why##*Error: }"
    exit 77
  fi
  echo "== podman storage: vfs (overlay cannot be used here)"
fi
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds="$1"
  shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.2
  done
}

rm -rf "$scratch"
mkdir -p "$scratch"
scratch="$(cd "$scratch" && pwd)"

if [ -n "${KAVORA_IMAGE:-}" ]; then
  image="$KAVORA_IMAGE"
else
  echo "== build-image $debs"
  "$here/build-image" "$debs" | tee "$scratch/build.txt"
  image="$(grep '^localhost/kavora-server:' "$scratch/build.txt" | head -n 1 | cut -d' ' -f1)"
fi
echo "== image $image: $(podman image inspect "$image" --format '{{.Size}}') bytes"
[ "$(podman image inspect "$image" --format '{{.Config.User}}')" = 10001:10001 ] || fail "the image does not run as user 10001"
podman image inspect "$image" --format '{{.HealthCheck.Test}}' | grep -q /usr/libexec/kavora/healthcheck ||
  fail "the image has no health check"

# Host ports picked at random above the ephemeral range, where no outgoing
# connection holds them, and not in use: other tests use the usual ones.
pick() {
  local port
  while :; do
    port=$((61000 + RANDOM % 4500))
    command -v ss >/dev/null || break
    ss -tuanH | awk '{print $5}' | grep -q ":$port\$" || break
  done
  echo "$port"
}
game="$(pick)"
metrics="$(pick)"
[ "$metrics" = "$game" ] && metrics=$((game + 1))
name="kavora-check-$$"
volume="kavora-check-$$"
cleanup() {
  podman rm -f "$name" >/dev/null 2>&1 || true
  podman volume rm -f "$volume" >/dev/null 2>&1 || true
}
trap cleanup EXIT

# The container's own ports are the image's; the grace is short for the test.
cat >"$scratch/config.json" <<'EOF'
{
  "port": 39390,
  "server_name": "Image Check",
  "stage": "stage:Image",
  "capacity": 20,
  "receive_limit_1": 1000000,
  "receive_limit_2": 2000000,
  "signing_key_file": "signing-key.der",
  "metrics_port": 9390,
  "metrics_address": "0.0.0.0",
  "admin_port": 39490,
  "stop_grace_seconds": 20
}
EOF
chmod 0644 "$scratch/config.json"
podman volume create "$volume" >/dev/null

# The settings this machine's podman needs (see the README): runc, cgroupfs,
# ulimits and slirp4netns for published ports; no systemd for the health
# check's timer, so it is run by hand below.
run() {
  podman run -d --name "$name" \
    --ulimit nofile=20000:20000 --ulimit nproc=32768:32768 --network slirp4netns --health-interval=disable \
    -p "127.0.0.1:$game:39390/tcp" -p "127.0.0.1:$game:39390/udp" -p "127.0.0.1:$metrics:9390/tcp" \
    -v "$scratch/config.json:/etc/kavora/config.json:ro" -v "$volume:/var/lib/kavora" \
    --stop-timeout 40 "$image" >/dev/null
}
answers() { "$status_tool" --timeout 1 "127.0.0.1:$game" >/dev/null 2>&1; }
probe() { curl -s -o /dev/null -w '%{http_code}' --max-time "${2:-3}" "http://127.0.0.1:$metrics/$1" || true; }
# For wait_for, which runs its command anew each time: PATH answers STATUS.
answers_with() { [ "$(probe "$1")" = "$2" ]; }
users_are() { [ "$(curl -s --max-time 3 "http://127.0.0.1:$metrics/metrics" | sed -n 's/^kavora_users //p')" = "$1" ]; }
fingerprint() { podman logs "$name" 2>&1 | sed -n 's/.*INFO: Signing key signing-key.der.*fingerprint //p' | tail -n 1; }

echo "== podman run: game port $game (TCP and UDP), metrics $metrics"
run
wait_for 60 answers || fail "kavora-status got no answer"
"$status_tool" "127.0.0.1:$game" | tee "$scratch/status.txt"
grep -q "Image Check" "$scratch/status.txt" || fail "the status does not name the mounted configuration's server"
podman exec "$name" kavora-server --config /etc/kavora/config.json --public-key >"$scratch/server-key.pem" ||
  fail "--public-key in the container"
"$bot" --port "$game" --name pinned --seconds 1 --server-key "$scratch/server-key.pem" | tee "$scratch/bot1.txt" ||
  fail "the pinned login"
grep -q "^logged in as user" "$scratch/bot1.txt" || fail "the pinned login did not log in"
first="$(fingerprint)"
wait_for 10 answers_with livez 200 || fail "/livez is not 200"
wait_for 10 answers_with readyz 200 || fail "/readyz is not 200"
echo "/livez $(curl -s "http://127.0.0.1:$metrics/livez")  /readyz $(curl -s "http://127.0.0.1:$metrics/readyz")"
podman healthcheck run "$name" && echo "health check: healthy" || fail "the image's health check failed"
podman exec "$name" ls -l /var/lib/kavora /var/lib/kavora/log

echo "== podman restart: the key stays"
podman stop -t 40 "$name" >/dev/null
podman start "$name" >/dev/null
wait_for 60 answers || fail "no answer after the restart"
"$bot" --port "$game" --name pinned-again --seconds 1 --server-key "$scratch/server-key.pem" | tee "$scratch/bot2.txt" ||
  fail "the pinned login after the restart"
second="$(fingerprint)"
echo "fingerprint before $first, after $second"
[ -n "$first" ] && [ "$first" = "$second" ] || fail "the signing key changed across the restart"
podman logs "$name" 2>&1 | grep -c "(made now)" | grep -qx 1 || fail "the key was made more than once"

echo "== podman stop drains"
# Two clients relay for 8 s; the stop comes 2 s in.
"$load_tool" --port="$game" --clients=2 --rate=10 --seconds=8 --key-bits=1024 >"$scratch/load.txt" 2>&1 &
load=$!
wait_for 30 users_are 2 ||
  fail "the load's clients did not log in"
sleep 2
stop_started=$SECONDS
podman stop -t 40 "$name" >"$scratch/stop.txt" 2>&1 &
stopper=$!
wait_for 5 answers_with readyz 503 || fail "/readyz did not fail at once"
echo "/readyz during the grace ($((SECONDS - stop_started)) s after podman stop began): $(curl -s "http://127.0.0.1:$metrics/readyz")"
[ "$(probe livez)" = 200 ] || fail "/livez failed during the grace"
"$status_tool" "127.0.0.1:$game" || true
# A newcomer is refused: the bot is closed before it logs in.
if "$bot" --port "$game" --name late --seconds 1 >"$scratch/late.txt" 2>&1; then
  fail "a new client logged in during the grace"
fi
wait "$load" || fail "the load during the grace"
cat "$scratch/load.txt"
wait "$stopper" || fail "podman stop"
echo "podman stop took $((SECONDS - stop_started)) s"
podman logs "$name" >"$scratch/log.txt" 2>&1
tail -n 6 "$scratch/log.txt"
grep -q "INFO: Stopping within 20 s: refusing new connections, 2 connections open" "$scratch/log.txt" ||
  fail "no graceful stop line"
grep -q "INFO: Drained: no connection left" "$scratch/log.txt" || fail "the stop did not wait for the clients"
tail -n 1 "$scratch/log.txt" | grep -q "INFO: Stop Server" || fail "the log does not end with Stop Server"
[ "$(podman inspect "$name" --format '{{.State.ExitCode}}')" = 0 ] || fail "exit code not 0"
podman run --rm --ulimit nofile=20000:20000 --ulimit nproc=32768:32768 --health-interval=disable \
  -v "$volume:/var/lib/kavora" --entrypoint /bin/sh "$image" -c 'ls /var/lib/kavora/log | wc -l' |
  grep -qx 2 || fail "the volume does not hold one log file per start"

echo "== SIGSTOP fails /livez from outside"
podman start "$name" >/dev/null
wait_for 60 answers || fail "no answer after the second start"
wait_for 10 answers_with livez 200 || fail "/livez is not 200 after the start"
pid="$(podman inspect "$name" --format '{{.State.Pid}}')"
kill -STOP "$pid"
stopped_at=$SECONDS
code="$(probe livez 3)"
echo "/livez of the stopped process: '$code' after $((SECONDS - stopped_at)) s (curl --max-time 3)"
[ "$code" = 200 ] && fail "/livez answered 200 while the process was stopped"
kill -CONT "$pid"
wait_for 10 answers_with livez 200 || fail "/livez did not recover after SIGCONT"
podman stop -t 40 "$name" >/dev/null

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "image checks passed"
