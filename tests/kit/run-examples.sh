#!/usr/bin/env bash
# The example programs of the build tree against a real server.
# usage: run-examples.sh KAVORA_SERVER CHAT_BOT STATUS_WATCH BOT_PEER SCRATCH_DIR
set -uo pipefail
server="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
scratch="$5"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null' EXIT
# shellcheck source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

rm -rf "$scratch"
mkdir -p "$scratch"
start_server "$server" "$scratch/server"
run_bot_and_peer "$2" "$3" "$4" "$scratch"

# A stopped server: the watcher says so and exits 1.
kill "${pids[0]}"
wait "${pids[0]}" 2>/dev/null
out="$("$3" "127.0.0.1:$port" --count 1)"
rc=$?
[ "$rc" -eq 1 ] || fail "the watcher exited $rc for a stopped server"
[ "$out" = "127.0.0.1:$port: no answer" ] || fail "the watcher printed '$out' for a stopped server"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "example checks passed"
