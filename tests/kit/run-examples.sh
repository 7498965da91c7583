#!/usr/bin/env bash
# The example programs of the build tree against a real server.
# usage: run-examples.sh KAVORA_SERVER CHAT_BOT STATUS_WATCH BOT_PEER SCRATCH_DIR
set -uo pipefail
server="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
scratch="$5"
# shellcheck source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

rm -rf "$scratch"
mkdir -p "$scratch"
start_server "$server" "$scratch/server"
server_pid=$pid
run_bot_and_peer "$2" "$3" "$4" "$scratch" "$scratch/server"

# A stopped server: the watcher says so and exits 1.
kill "$server_pid"
wait "$server_pid" 2>/dev/null
out="$("$3" "127.0.0.1:$port" --count 1)"
rc=$?
[ "$rc" -eq 1 ] || fail "the watcher exited $rc for a stopped server"
[ "$out" = "127.0.0.1:$port: no answer" ] || fail "the watcher printed '$out' for a stopped server"

finish "example checks passed"
