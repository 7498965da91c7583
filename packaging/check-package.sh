#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks its
# file list, its control data and that it declares the packages of every
# shared library its programs load.
# usage: check-package.sh BUILD_DIR SCRATCH_DIR
# Exit 77 (skipped) when the Debian packaging tools are missing.
set -euo pipefail

build="$1"
scratch="$2"

for tool in cpack dpkg-deb dpkg readelf; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool not found; the package was not checked"
    exit 77
  fi
done

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

rm -rf "$scratch"
mkdir -p "$scratch"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack -G DEB"
  exit 1
fi

shopt -s nullglob
arch="$(dpkg --print-architecture)"
# The server's package and the client kit's two (checked at the end).
debs=("$scratch"/*.deb)
if [ ${#debs[@]} -ne 3 ]; then
  echo "FAIL: expected three .deb files in $scratch, found: $(cd "$scratch" && echo *.deb)"
  exit 1
fi
deb="$scratch/kavora-server_0.1.9_${arch}.deb"
[ -f "$deb" ] || { echo "FAIL: no $(basename "$deb")"; exit 1; }

echo "== dpkg-deb -c $(basename "$deb")"
dpkg-deb -c "$deb" | tee "$scratch/contents.txt"

# Paths with their expected mode; all owned by root.
expect_file() {
  local mode="$1" path="$2"
  local line
  line="$(awk -v p="./${path#/}" '$6 == p' "$scratch/contents.txt")"
  if [ -z "$line" ]; then
    fail "missing $path"
    return
  fi
  [ "$(awk '{print $1}' <<<"$line")" = "$mode" ] || fail "$path has mode $(awk '{print $1}' <<<"$line")"
  [ "$(awk '{print $2}' <<<"$line")" = "root/root" ] || fail "$path is owned by $(awk '{print $2}' <<<"$line")"
}
expect_file -rwxr-xr-x /usr/sbin/kavora-server
expect_file -rwxr-xr-x /usr/bin/kavora-status
expect_file -rwxr-xr-x /usr/bin/kavora-admin
expect_file -rw-r--r-- /usr/lib/systemd/system/kavora-server@.service
expect_file -rw-r--r-- /usr/share/kavora/config.json
expect_file -rw-r--r-- /usr/share/doc/kavora-server/README.md
# Nothing from the build tree (tests, benchmarks, static libraries) leaks in.
if grep -E 'kavora-tests|kavora-bench|\.a$|/include/' "$scratch/contents.txt"; then
  fail "development files in the package"
fi

echo "== dpkg-deb -I $(basename "$deb")"
dpkg-deb -I "$deb" | tee "$scratch/info.txt"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kavora-server ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = 0.1.9 ] || fail "Version is '$(field Version)'"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
dpkg-deb --ctrl-tarfile "$deb" | tar -tv >"$scratch/control.txt"
for script in postinst prerm postrm; do
  grep -qE "^-rwxr-xr-x .* \./$script\$" "$scratch/control.txt" || fail "no executable $script"
done

# Every shared library that a packaged ELF file under DIR... loads must come
# from a package named in Depends of DEB (unpacked at ROOT). Sanitizer
# runtimes of a test build are not shipped needs.
# usage: check_needs DEB ROOT DIR...
check_needs() {
  local deb="$1" root="$2" file lib path pkg depends
  shift 2
  depends=" $(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/^ +//; s/ +$//' | tr '\n' ' ') "
  while IFS= read -r -d '' file; do
    readelf -h "$file" >/dev/null 2>&1 || continue
    for lib in $(readelf -d "$file" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p'); do
      path="$(ldconfig -p | awk -v l="$lib" '$1 == l && !found {print $NF; found = 1}')"
      if [ -z "$path" ]; then
        fail "${file#"$root"} needs $lib, which is not on this machine"
        continue
      fi
      pkg="$(dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "$path" 2>/dev/null || true)"
      pkg="${pkg%%:*}"
      case "$pkg" in
        libasan* | libubsan* | liblsan* | libtsan*) continue ;;
      esac
      if [ -z "$pkg" ]; then
        fail "${file#"$root"} needs $lib ($path), which no package owns"
      elif [[ "$depends" != *" $pkg "* ]]; then
        fail "${file#"$root"} needs $lib from $pkg, which Depends does not name"
      fi
    done
  done < <(find "$@" -type f -print0)
}
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
check_needs "$deb" "$root" "$root/usr/bin" "$root/usr/sbin"

# The unit starts the packaged server.
unit="$root/usr/lib/systemd/system/kavora-server@.service"
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
[ "$exec_start" = /usr/sbin/kavora-server ] || fail "ExecStart is '$exec_start'"

# shellcheck source=check-client-packages.sh
. "$(dirname "${BASH_SOURCE[0]}")/check-client-packages.sh"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package checks passed"
