#!/usr/bin/env bash
# Builds the Debian packages the documented way (dpkg-buildpackage -us -uc -b)
# from a copy of the source tree and checks them: file lists and modes,
# control data, that every shared library a program loads comes from a
# package named in Depends, hardened and stripped binaries, the shlibs, the
# conffile, the maintainer scripts, and lintian --pedantic without an error
# or a warning. Leaves the .debs and the unpacked server package in
# SCRATCH_DIR for the unit and example checks.
# usage: check-package.sh SOURCE_DIR SCRATCH_DIR
# Exit 77 (skipped) when the Debian packaging tools are missing.
set -euo pipefail

source_dir="$(cd "$1" && pwd)"
scratch="$2"

source "$(dirname "$0")/check-support.sh"
skip_without "the packages were not checked" \
  dpkg-buildpackage dh dpkg-deb dpkg-parsechangelog dpkg-architecture lintian readelf

rm -rf "$scratch"
mkdir -p "$scratch/src/kavora"
scratch="$(cd "$scratch" && pwd)"
# The tree as a checkout has it: no build directories, no packaging leftovers.
tar -C "$source_dir" --exclude=./.git --exclude='./build*' --exclude='./obj-*' --exclude=./debian/.debhelper \
  --exclude='./debian/tmp' -cf - . | tar -C "$scratch/src/kavora" -xf -
version="$(dpkg-parsechangelog -l "$scratch/src/kavora/debian/changelog" -SVersion)"
arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"

echo "== dpkg-buildpackage -us -uc -b ($version)"
# The unit tests ran in this build tree already; the package build skips them.
if ! (cd "$scratch/src/kavora" &&
  DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc -b -Pnocheck) >"$scratch/build.log" 2>&1; then
  tail -40 "$scratch/build.log"
  echo "FAIL: dpkg-buildpackage"
  exit 1
fi
grep -E '^dpkg-deb: building package' "$scratch/build.log"
mv "$scratch"/src/*.deb "$scratch"/

shopt -s nullglob
packages=(kavora-server kavora-tools libkavora-client0 libkavora-client-dev)
for package in "${packages[@]}"; do
  [ -f "$scratch/${package}_${version}_${arch}.deb" ] || fail "no ${package}_${version}_${arch}.deb"
done
# The debug symbols of every package with binaries.
for package in kavora-server kavora-tools libkavora-client0; do
  [ -f "$scratch/${package}-dbgsym_${version}_${arch}.deb" ] || fail "no ${package}-dbgsym package"
done
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }

# Checks one entry of a `dpkg-deb -c` listing: mode, root ownership and, for
# a link, its target.
# usage: expect_entry PACKAGE MODE PATH [LINK_TARGET]
expect_entry() {
  local package="$1" mode="$2" path="$3" target="${4:-}" line
  line="$(awk -v p="./${path#/}" '$6 == p' "$scratch/contents-$package.txt")"
  if [ -z "$line" ]; then
    fail "$package: missing $path"
    return
  fi
  [ "$(awk '{print $1}' <<<"$line")" = "$mode" ] || fail "$package: $path has mode $(awk '{print $1}' <<<"$line")"
  [ "$(awk '{print $2}' <<<"$line")" = root/root ] || fail "$package: $path is owned by $(awk '{print $2}' <<<"$line")"
  [ -z "$target" ] || [ "$(awk '{print $8}' <<<"$line")" = "$target" ] || fail "$package: $path does not point to $target"
}
field() { dpkg-deb -f "$scratch/${1}_${version}_${arch}.deb" "$2"; }

# Every shared library that an ELF file under the package's root loads must
# come from a package named in its Depends (or from the package itself).
check_needs() {
  local package="$1" root="$scratch/root-$1" file lib path pkg depends
  depends=" $package $(field "$package" Depends | tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/:any//; s/^ +//; s/ +$//' | tr '\n' ' ') "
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
      if [ -z "$pkg" ]; then
        fail "${file#"$root"} needs $lib ($path), which no package owns"
      elif [[ "$depends" != *" $pkg "* ]]; then
        fail "${file#"$root"} needs $lib from $pkg, which Depends does not name"
      fi
    done
  done < <(find "$root" -type f \( -path '*/bin/*' -o -path '*/sbin/*' -o -name '*.so.*' \) -print0)
}

# Built with the hardening flags and stripped: bind-now and a stack
# protector, no debugging sections left (they are in the -dbgsym package).
check_binary() {
  local file="$1" dynamic segments symbols sections
  dynamic="$(readelf -d "$file")"
  segments="$(readelf -l -W "$file")"
  symbols="$(readelf --dyn-syms -W "$file")"
  sections="$(readelf -S -W "$file")"
  grep -qE 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "${file##*/} is not linked with bind-now"
  grep -q GNU_RELRO <<<"$segments" || fail "${file##*/} has no RELRO"
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "${file##*/} has no stack protector"
  grep -q '_chk@' <<<"$symbols" || fail "${file##*/} calls no fortified function"
  ! grep -qE '\.debug_(info|line)|\.symtab' <<<"$sections" || fail "${file##*/} is not stripped"
}

for package in "${packages[@]}"; do
  deb="$scratch/${package}_${version}_${arch}.deb"
  dpkg-deb -c "$deb" >"$scratch/contents-$package.txt"
  echo "== dpkg-deb -c $(basename "$deb"): $(grep -vc '^d' "$scratch/contents-$package.txt") files"
  awk '$1 !~ /^d/ {print "   ", $1, $6, $7, $8}' "$scratch/contents-$package.txt"
  dpkg-deb -x "$deb" "$scratch/root-$package"
  [ "$(field "$package" Version)" = "$version" ] || fail "$package: Version"
  [ "$(field "$package" Architecture)" = "$arch" ] || fail "$package: Architecture"
  [ -n "$(field "$package" Description)" ] || fail "$package: no Description"
  [ "$(field "$package" Maintainer)" != "" ] || fail "$package: no Maintainer"
  expect_entry "$package" -rw-r--r-- "/usr/share/doc/$package/copyright"
  expect_entry "$package" -rw-r--r-- "/usr/share/doc/$package/changelog.gz"
done

# The server: the program, the probe, the unit, the example as a conffile, man pages.
expect_entry kavora-server -rwxr-xr-x /usr/sbin/kavora-server
expect_entry kavora-server -rwxr-xr-x /usr/bin/kavora-status
expect_entry kavora-server -rw-r--r-- /lib/systemd/system/kavora-server@.service
expect_entry kavora-server -rw-r--r-- /etc/kavora/example.json
expect_entry kavora-server -rw-r--r-- /usr/share/doc/kavora-server/README.Debian
expect_entry kavora-server -rw-r--r-- /usr/share/man/man8/kavora-server.8.gz
expect_entry kavora-server -rw-r--r-- /usr/share/man/man1/kavora-status.1.gz
expect_entry kavora-server -rwxr-xr-x /usr/bin/kavora-admin
expect_entry kavora-server -rw-r--r-- /usr/share/man/man1/kavora-admin.1.gz
[ "$(dpkg-deb --info "$scratch/kavora-server_${version}_${arch}.deb" conffiles)" = /etc/kavora/example.json ] ||
  fail "kavora-server: /etc/kavora/example.json is not its one conffile"
# The load and attack tools stay out of the production package.
if grep -E 'kavora-(load|soak)|kavora-tests|kavora-bench|\.a$|/include/' "$scratch/contents-kavora-server.txt"; then
  fail "kavora-server holds developers' files"
fi
expect_entry kavora-tools -rwxr-xr-x /usr/bin/kavora-load
expect_entry kavora-tools -rwxr-xr-x /usr/bin/kavora-soak
expect_entry kavora-tools -rw-r--r-- /usr/share/man/man1/kavora-load.1.gz
expect_entry kavora-tools -rw-r--r-- /usr/share/man/man1/kavora-soak.1.gz

# The unit starts the packaged server with its stage's file.
unit="$scratch/root-kavora-server/lib/systemd/system/kavora-server@.service"
[ "$(sed -n 's/^ExecStart=//p' "$unit")" = "/usr/sbin/kavora-server --stage %i" ] ||
  fail "ExecStart is '$(sed -n 's/^ExecStart=//p' "$unit")'"
# Each stage its own user; a reload checks the file after the signal.
for key in Type=notify WatchdogSec= StartLimitIntervalSec= StartLimitBurst= StateDirectory=kavora/%i \
  DynamicUser=yes User=kavora-%i "ExecReload=/bin/sh -c 'exec /usr/sbin/kavora-server --stage"; do
  grep -q "^$key" "$unit" || fail "the unit lacks $key"
done
# The package version beside the protocol's, which stays.
"$scratch/root-kavora-server/usr/sbin/kavora-server" --version >"$scratch/version.txt"
[ "$(cat "$scratch/version.txt")" = "Kavora Server 0.1.9 Build 21 (package $version)" ] ||
  fail "--version prints '$(cat "$scratch/version.txt")'"

# Maintainer scripts: upgrade restarts running stages, remove stops them,
# purge removes their state.
control="$scratch/control-kavora-server"
dpkg-deb -e "$scratch/kavora-server_${version}_${arch}.deb" "$control"
grep -q "try-restart 'kavora-server@\*.service'" "$control/postinst" || fail "postinst restarts no stage"
grep -q "stop 'kavora-server@\*.service'" "$control/prerm" || fail "prerm stops no stage"
grep -q 'rm -rf /var/lib/kavora /var/lib/private/kavora' "$control/postrm" || fail "postrm purges no state"

# The client library: the multiarch directory, Multi-Arch: same, shlibs with >=.
expect_entry libkavora-client0 -rw-r--r-- "/usr/lib/$multiarch/libkavora-client.so.0.1.9"
expect_entry libkavora-client0 lrwxrwxrwx "/usr/lib/$multiarch/libkavora-client.so.0" libkavora-client.so.0.1.9
lib="$scratch/root-libkavora-client0/usr/lib/$multiarch/libkavora-client.so.0.1.9"
[ "$(readelf -d "$lib" | sed -nE 's/.*\(SONAME\).*\[(.*)\]/\1/p')" = libkavora-client.so.0 ] || fail "SONAME"
shlibs="$(dpkg-deb --info "$scratch/libkavora-client0_${version}_${arch}.deb" shlibs 2>/dev/null)"
[ "$shlibs" = "libkavora-client 0 libkavora-client0 (>= $version)" ] || fail "shlibs is '$shlibs'"
triggers="$(dpkg-deb --info "$scratch/libkavora-client0_${version}_${arch}.deb" triggers 2>/dev/null || true)"
grep -qx 'activate-noawait ldconfig' <<<"$triggers" || fail "libkavora-client0 has no ldconfig trigger"
for package in libkavora-client0 libkavora-client-dev; do
  [ "$(field "$package" Multi-Arch)" = same ] || fail "$package is not Multi-Arch: same"
done

for header in client/Client.h client/ChangeRecord.h client/ProfileRecord.h client/RsaKeyPair.h \
  client/StatusQuery.h wire/CommandNumber.h wire/Encoding.h wire/Frame.h crypto/Encrypter.h; do
  expect_entry libkavora-client-dev -rw-r--r-- "/usr/include/kavora/$header"
done
expect_entry libkavora-client-dev -rw-r--r-- "/usr/lib/$multiarch/libkavora-client.a"
expect_entry libkavora-client-dev lrwxrwxrwx "/usr/lib/$multiarch/libkavora-client.so" libkavora-client.so.0
for file in KavoraConfig.cmake KavoraConfigVersion.cmake KavoraTargets.cmake; do
  expect_entry libkavora-client-dev -rw-r--r-- "/usr/lib/$multiarch/cmake/Kavora/$file"
done
expect_entry libkavora-client-dev -rw-r--r-- "/usr/lib/$multiarch/pkgconfig/kavora-client.pc"
expect_entry libkavora-client-dev -rw-r--r-- "/usr/lib/$multiarch/pkgconfig/kavora-client-static.pc"
expect_entry libkavora-client-dev -rw-r--r-- /usr/share/doc/libkavora-client-dev/protocol.md
expect_entry libkavora-client-dev -rw-r--r-- /usr/share/doc/libkavora-client-dev/examples/chat_bot.cpp
# The library itself belongs to the runtime package; no programs here.
if awk '{print $6}' "$scratch/contents-libkavora-client-dev.txt" | grep -E '\.so\.[0-9]|/bin/|/sbin/'; then
  fail "libkavora-client-dev holds runtime files"
fi
depends="$(field libkavora-client-dev Depends)"
for need in "libkavora-client0 (= $version)" libcrypto++-dev liblz4-dev libboost-json1.81-dev pkg-config; do
  [[ "$depends" == *"$need"* ]] || fail "libkavora-client-dev Depends lacks $need"
done
[[ "$(field libkavora-client-dev Replaces)" == *"kavora-client-dev"* ]] || fail "no transition from kavora-client-dev"
grep -qx 'prefix=/usr' "$scratch/root-libkavora-client-dev/usr/lib/$multiarch/pkgconfig/kavora-client.pc" ||
  fail "kavora-client.pc does not name the prefix /usr"

for package in kavora-server kavora-tools libkavora-client0; do
  check_needs "$package"
  while IFS= read -r -d '' file; do
    readelf -h "$file" >/dev/null 2>&1 && check_binary "$file"
  done < <(find "$scratch/root-$package" -type f \( -path '*/bin/*' -o -path '*/sbin/*' -o -name '*.so.*' \) -print0)
done
# Shared-library dependencies are computed, with minimum versions.
[[ "$(field kavora-server Depends)" == *"libc6 (>="* ]] || fail "kavora-server Depends has no computed libc6 (>= ...)"
[[ "$(field kavora-server Depends)" != *"libboost-container"* ]] || fail "kavora-server depends on an unused library"

echo "== lintian --pedantic"
lintian --pedantic --tag-display-limit 0 "$scratch"/*.deb >"$scratch/lintian.txt" 2>&1 || true
cat "$scratch/lintian.txt"
if grep -E '^[EW]: ' "$scratch/lintian.txt"; then
  fail "lintian reports errors or warnings"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package checks passed"
