# Shared by the example runs: a server on a free loopback port, and the chat
# bot talking to the peer client.
# shellcheck source=../support/server.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/server.sh"

# Starts the server binary $1 in directory $2 on a free port; sets `port`.
start_server() {
  start_server_with "$1" "$2" kit_config
}
# Receive limits high enough for a login with a 2048-bit key; a kept
# signing key, whose public half the bot pins.
kit_config() {
  printf '{"port": %d, "server_name": "Kit Hall", "stage": "stage:Kit", "capacity": 8,\n "receive_limit_1": 100000, "receive_limit_2": 200000,\n "signing_key_file": "signing-key.der"}\n' "$1"
}

# The bot $1 on `port`, pinning the key of the server in $5, then the status watcher $2 and the peer $3 against
# it; output under $4. The bot must log in, be seen by the watcher, pass the
# peer's checks and end by itself with status 0.
run_bot_and_peer() {
  local bot="$1" watch="$2" peer="$3" out="$4" key="$5/signing-key.der.pub" bot_pid rc
  "$bot" --port "$port" --name kitbot --seconds 60 --server-key "$key" >"$out/bot.txt" 2>&1 &
  bot_pid=$!
  pids+=("$bot_pid")
  for _ in $(seq 400); do
    grep -q "^logged in as user" "$out/bot.txt" && break
    kill -0 "$bot_pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -q "^logged in as user" "$out/bot.txt" || fail "the bot did not log in: $(cat "$out/bot.txt")"

  echo "== kavora-status-watch 127.0.0.1:$port --count 2 --interval 0.1"
  "$watch" "127.0.0.1:$port" --count 2 --interval 0.1 | tee "$out/watch.txt"
  rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || fail "the watcher exited $rc"
  grep -qx "127.0.0.1:$port: Kit Hall 0.1.9 stage:Kit 1/8" "$out/watch.txt" || fail "the watcher's line"

  echo "== kit-bot-peer $port kitbot"
  "$peer" "$port" kitbot || fail "the peer's checks"
  wait "$bot_pid"
  rc=$?
  echo "== the bot's output"
  cat "$out/bot.txt"
  [ "$rc" -eq 0 ] || fail "the bot exited $rc"
  grep -q "said \"ping\"; answered \"hello alice, you said: ping\"" "$out/bot.txt" || fail "the bot's log of the answer"
  grep -q "^relayed the state of alice: 1 2 3 4 5" "$out/bot.txt" || fail "the bot's log of the relay"
  grep -q "^logged out" "$out/bot.txt" || fail "the bot did not log out"
}
