#!/usr/bin/env bash
# kavora-admin against a real server: bad arguments give status 2; in the
# server's directory it finds the listener and the token by itself; tables,
# JSON, refused calls (status 1), a ban and its removal, and a drain that
# stops the server; a stopped server gives status 1.
# usage: check-cli.sh KAVORA_ADMIN KAVORA_SERVER SCRATCH_DIR
set -uo pipefail

admin="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
server="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
scratch="$3"
# shellcheck source=../../tests/support/server.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../tests/support/server.sh"

for args in "" "bogus" "kick" "kick x" "ban" "ban a b" "drain 0" "drain x" "sessions extra" "--for 1h ban" \
  "--timeout 0 status" "--bogus status"; do
  # shellcheck disable=SC2086
  "$admin" --server 127.0.0.1:1 $args >/dev/null 2>&1
  rc=$?
  [ "$rc" -eq 2 ] || fail "'kavora-admin $args' exited $rc, not 2"
done

rm -rf "$scratch"
mkdir -p "$scratch"
admin_config() {
  # A comment, as in the packaged example: kavora-admin must read it as the server does.
  printf '// the admin listener\n{"port": %d, "admin_port": %d, "stage": "stage:Cli"}\n' "$1" "$(($1 + 1))"
}
# The admin port beside it may be taken too: then another pair is tried.
start_server_with "$server" "$scratch/s" admin_config "Admin console at"

run() {  # run EXPECTED_STATUS ARGS...: in the server's directory; output in $out
  local want="$1"
  shift
  out="$(cd "$scratch/s" && "$admin" "$@" 2>&1)"
  local rc=$?
  [ "$rc" -eq "$want" ] || fail "'kavora-admin $*' exited $rc, not $want: $out"
}

run 0 sessions
grep -q '^ID  USER  NAME  ADDRESS' <<<"$out" || fail "sessions table: $out"
run 0 --json status
grep -q '"stage":"stage:Cli"' <<<"$out" || fail "status JSON: $out"
run 0 ban '10.*' --for 30m --reason 'cli check'
run 0 bans
grep -q '^10\.\*  .*cli check$' <<<"$out" || fail "bans table: $out"
run 1 unban 10.9
grep -q 'HTTP 404' <<<"$out" || fail "unban of no ban: $out"
run 0 unban '10.*'
run 1 kick 12345
run 1 --token-file "$scratch/s/config.json" users
grep -q 'HTTP 401' <<<"$out" || fail "wrong token: $out"
# The file is read as the server reads it: a port may be a string holding it.
sed 's/"admin_port": \([0-9]*\)/"admin_port": "\1"/' "$scratch/s/config.json" >"$scratch/s/quoted.json"
grep -q '"admin_port": "' "$scratch/s/quoted.json" || fail "no quoted admin_port: $(cat "$scratch/s/quoted.json")"
run 0 --config quoted.json sessions
run 0 drain 1
for _ in $(seq 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the drained server still runs"
run 1 status

finish "kavora-admin checks passed"
