#!/usr/bin/env bash
# kavora-status against real servers: two running (one with quotes and a tab
# in its name and stage) and one stopped; checks the table, the JSON lines and
# the exit status, and that bad arguments give status 2.
# usage: check-cli.sh KAVORA_STATUS KAVORA_SERVER SCRATCH_DIR
set -uo pipefail

status_tool="$1"
server="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
scratch="$3"
# shellcheck source=../../tests/support/server.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../tests/support/server.sh"

for args in "" "--json" "h:0" "h:65536" "::1" "--timeout" "--timeout 0 h" "--timeout x h" "--bogus h"; do
  # shellcheck disable=SC2086
  "$status_tool" $args >/dev/null 2>&1
  rc=$?
  [ "$rc" -eq 2 ] || fail "'kavora-status $args' exited $rc, not 2"
done

rm -rf "$scratch"
mkdir -p "$scratch"
# Starts a server in DIR on a free port; sets `port` and `pid`.
start_server() {
  local dir="$1"
  server_name="$2" server_stage="$3"
  start_server_with "$server" "$dir" status_config
}
status_config() {
  printf '{"port": %d, "server_name": "%s", "stage": "%s", "capacity": 9}\n' "$1" "$server_name" "$server_stage"
}

start_server "$scratch/a" 'KVR Server' 'stage:Velmora'
p1=$port
start_server "$scratch/b" 'Say \"hi\"\tHall' 'stage:\"Tarn\"'
p2=$port
start_server "$scratch/c" 'Stopped' 'stage:Odrin'
p3=$port
kill "$pid"
wait "$pid" 2>/dev/null

targets=("127.0.0.1:$p1" "127.0.0.1:$p2" "127.0.0.1:$p3")
echo "== kavora-status ${targets[*]}"
table="$("$status_tool" --timeout 0.5 "${targets[@]}")"
rc=$?
echo "$table"
[ "$rc" -eq 1 ] || fail "exit status $rc with one server stopped, not 1"
[ "$(wc -l <<<"$table")" -eq 4 ] || fail "the table is not a header and three lines"
grep -qE "^127\.0\.0\.1:$p1 +KVR Server +0\.1\.9 +0/9 +stage:Velmora +[0-9.]+$" <<<"$table" || fail "row of the first server"
grep -qF "Say \"hi\"\\x09Hall" <<<"$table" || fail "name with quotes and a tab in the table"
grep -qE "^127\.0\.0\.1:$p3 +no answer" <<<"$table" || fail "row of the stopped server"

echo "== kavora-status --json ${targets[*]}"
json="$("$status_tool" --json --timeout 0.5 "${targets[@]}")"
echo "$json"
[ "$(wc -l <<<"$json")" -eq 3 ] || fail "not one JSON line per server"
grep -qF "\"name\":\"Say \\\"hi\\\"\\tHall\",\"version\":\"0.1.9\",\"connections\":0,\"capacity\":9,\"stage\":\"stage:\\\"Tarn\\\"\"" <<<"$json" ||
  fail "escaped name and stage in the JSON line"
if command -v jq >/dev/null; then
  jq -e -s 'length == 3 and .[0].answered and .[1].answered and (.[2].answered | not)
            and .[1].name == "Say \"hi\"\tHall"' <<<"$json" >/dev/null || fail "jq does not read the lines back"
fi

"$status_tool" --timeout 0.5 "127.0.0.1:$p1" "127.0.0.1:$p2" >/dev/null
rc=$?
[ "$rc" -eq 0 ] || fail "exit status $rc with every server up, not 0"

finish "kavora-status checks passed"
