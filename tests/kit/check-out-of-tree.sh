#!/usr/bin/env bash
# Builds the examples outside the project against an installed kit, the way
# the README tells a client developer to, and runs them against a server.
#   check-out-of-tree.sh install BUILD_DIR SOURCE_DIR KAVORA_SERVER BOT_PEER SCRATCH_DIR
#     cmake --install of the client components into a prefix; also a
#     pkg-config build
#   check-out-of-tree.sh deb PACKAGE_DIR SOURCE_DIR KAVORA_SERVER BOT_PEER SCRATCH_DIR
#     the client packages written by dpkg-buildpackage, unpacked with dpkg -x
# Exit 77 (skipped) when the tools of that way are missing.
set -uo pipefail
mode="$1"
from="$(cd "$2" && pwd)"
source_dir="$(cd "$3" && pwd)"
server="$(cd "$(dirname "$4")" && pwd)/$(basename "$4")"
peer="$(cd "$(dirname "$5")" && pwd)/$(basename "$5")"
scratch="$6"
# shellcheck source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Echoes a command, then runs it.
run() {
  echo "\$ $*"
  "$@"
}

rm -rf "$scratch"
mkdir -p "$scratch"
# The examples alone, away from the rest of the checkout.
cp -r "$source_dir/examples" "$scratch/examples"
cd "$scratch" || exit 1

# The README's commands, run as written: `build` is the configured tree and
# KIT the prefix.
readme="$source_dir/README.md"
readme_steps() {
  grep -E "$1" "$readme" || fail "the README has no line matching '$1'"
}
run_readme_step() {
  echo "\$ $1"
  KIT="$prefix" bash -euc "$1"
}
# The quoted part of the bot is the bot's own code.
while IFS= read -r line; do
  trimmed="$(sed -E 's/^ +//' <<<"$line")"
  [ -z "$trimmed" ] && continue
  grep -qF -- "$trimmed" examples/chat_bot.cpp || fail "the README quotes a line the bot lacks: $trimmed"
done < <(sed -n '/^The heart of the bot:/,/^```$/p' "$readme" | sed -n '/^```cpp$/,/^```$/p' | sed '1d;$d')

case "$mode" in
  install)
    ln -s "$from" build
    prefix="$scratch/prefix"
    libdir="$prefix/lib"
    while IFS= read -r step; do
      run_readme_step "$step" >>install.log || { cat install.log; exit 1; }
    done < <(readme_steps '^cmake --install build ')
    grep '^\$' install.log
    echo "$(grep -c Installing install.log) files installed"
    ;;
  deb)
    command -v dpkg-deb >/dev/null || { echo "SKIP: dpkg-deb not found"; exit 77; }
    shopt -s nullglob
    debs=("$from"/libkavora-client-dev_*.deb "$from"/libkavora-client0_*.deb)
    [ ${#debs[@]} -eq 2 ] || { echo "FAIL: the client packages are not in $from"; exit 1; }
    for deb in "${debs[@]}"; do run dpkg-deb -x "$deb" "$scratch/root"; done
    prefix="$scratch/root/usr"
    libdir="$prefix/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
    ;;
  *)
    echo "unknown mode $mode"
    exit 2
    ;;
esac

# Every installed header compiles on its own, included as <kavora/...> with
# include/ on the path: none needs a file the kit lacks.
include="$prefix/include"
count=0
while IFS= read -r header; do
  rel="${header#"$include"/}"
  c++ -std=c++20 -fsyntax-only -I "$include" -x c++ - <<<"#include <$rel>" || fail "$rel does not compile alone"
  count=$((count + 1))
done < <(find "$include/kavora" -name '*.h' | sort)
[ "$count" -gt 0 ] || fail "no headers under $include/kavora"
echo "$count installed headers compile alone"

# Only client code in the libraries: no handler, account store or server.
for lib in "$libdir"/libkavora-client.a "$libdir"/libkavora-client.so.0; do
  [ -e "$lib" ] || { fail "missing ${lib#"$prefix"/}"; continue; }
  server_code="$(nm -C --defined-only "$lib" 2>/dev/null |
    grep -E 'AccountManager::|CommandHandler|listener::Server::|transport::Session::|RemovalTimer|Logger::' | head -3)"
  [ -z "$server_code" ] || fail "${lib#"$prefix"/} holds server code: $server_code"
done

while IFS= read -r step; do
  echo "\$ $step"
  run_readme_step "$step" >build.log 2>&1 || { cat build.log; fail "$step"; }
  tail -n 2 build.log
done < <(readme_steps '^cmake (-S examples|--build build-examples)')
# Nothing to run when the build failed.
[ "$failures" -eq 0 ] || finish ""

start_server "$server" "$scratch/server"
run_bot_and_peer build-examples/kavora-chat-bot build-examples/kavora-status-watch "$peer" "$scratch" "$scratch/server"

if command -v pkg-config >/dev/null; then
  # The shared library through pkg-config, and the static one.
  export PKG_CONFIG_PATH="$libdir/pkgconfig"
  # The unpacked packages' files name /usr; point them at the unpacked root.
  pc_prefix=()
  [ "$mode" = deb ] && pc_prefix=(--define-variable=prefix="$prefix")
  flags="$(pkg-config "${pc_prefix[@]}" --cflags --libs kavora-client)" || fail "pkg-config kavora-client"
  # shellcheck disable=SC2086
  run c++ -std=c++20 examples/status_watch.cpp -o status-watch-pc $flags || fail "building with pkg-config"
  readelf -d status-watch-pc | grep -q 'NEEDED.*\[libkavora-client\.so\.0\]' ||
    fail "the pkg-config build does not load libkavora-client.so.0"
  out="$(LD_LIBRARY_PATH="$libdir" ./status-watch-pc "127.0.0.1:$port" --count 1)" ||
    fail "the pkg-config build of the watcher"
  echo "$out"
  [ "$out" = "127.0.0.1:$port: Kit Hall 0.1.9 stage:Kit 0/8" ] || fail "the pkg-config build printed '$out'"

  flags="$(pkg-config "${pc_prefix[@]}" --static --cflags --libs kavora-client-static)" || fail "pkg-config kavora-client-static"
  # shellcheck disable=SC2086
  run c++ -std=c++20 examples/status_watch.cpp -o status-watch-static $flags || fail "building with the static library"
  ! readelf -d status-watch-static | grep -q 'NEEDED.*libkavora-client' ||
    fail "the static build loads libkavora-client.so"
  out="$(./status-watch-static "127.0.0.1:$port" --count 1)" || fail "the static build of the watcher"
  [ "$out" = "127.0.0.1:$port: Kit Hall 0.1.9 stage:Kit 0/8" ] || fail "the static build printed '$out'"

  # Beside a program's own headers and names: a client/Client.h of its own on
  # its include path and a global KeyName clash with nothing of the kit.
  mkdir -p own/client
  cat >own/client/Client.h <<'HEADER'
#pragma once
// The program's own client, nothing to do with the kit's.
struct Client {
  int id = 7;
};
constexpr int KeyName = 42;
HEADER
  cat >own/main.cpp <<'PROGRAM'
#include "client/Client.h"

#include <kavora/client/Client.h>
#include <kavora/wire/UserKeys.h>

#include <iostream>

int main() {
  const Client own;
  const kavora::client::LoginOptions options;
  std::cout << own.id << ' ' << KeyName << ' ' << kavora::wire::KeyName << ' ' << options.version << '\n';
  return 0;
}
PROGRAM
  # shellcheck disable=SC2086
  run c++ -std=c++20 -I own own/main.cpp -o own-program $flags || fail "a program with its own client/Client.h and KeyName"
  out="$(./own-program)" || fail "the program with its own client/Client.h"
  [ "$out" = "7 42 163 2" ] || fail "the program with its own client/Client.h printed '$out'"
fi

finish "out-of-tree checks passed ($mode)"
