# Sourced by the test scripts that start real servers: failure counting,
# cleanup of what they started, and a server on a free loopback port.

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Every process started here is stopped when the script ends.
pids=()
stop_started() {
  for started in "${pids[@]}"; do kill "$started" 2>/dev/null; done
  wait 2>/dev/null
}
trap stop_started EXIT

# Starts the server binary SERVER in DIR on a free port, with the config.json
# that `CONFIG_FUNCTION PORT` prints; sets `port` and `pid`. It counts as
# started once its console shows READY_TEXT (default: the mode line); a server
# that stops first found a port taken, and another is tried.
# usage: start_server_with SERVER DIR CONFIG_FUNCTION [READY_TEXT]
start_server_with() {
  local server="$1" dir="$2" config="$3" ready="${4:-Stand-alone Mode}"
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + RANDOM % 30000))
    rm -rf "$dir"
    mkdir -p "$dir"
    "$config" "$port" >"$dir/config.json"
    (cd "$dir" && exec "$server" >console.txt 2>&1) &
    pid=$!
    pids+=("$pid")
    # A start under a loaded sanitizer build may take long (it makes a signing
    # key): wait while the server lives, up to a minute.
    for _ in $(seq 1200); do
      grep -q "$ready\|Stop Server" "$dir/console.txt" 2>/dev/null && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    grep -q "$ready" "$dir/console.txt" && return 0
    kill "$pid" 2>/dev/null  # the port was taken: try another
    wait "$pid" 2>/dev/null
  done
  echo "FAIL: could not start a server"
  exit 1
}

# Prints "$failures check(s) failed" and exits 1, or prints PASSED_TEXT.
# usage: finish PASSED_TEXT
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "$1"
}
