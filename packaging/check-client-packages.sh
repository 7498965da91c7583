# Sourced by check-package.sh after its server checks: the client kit's
# packages from the same cpack run, libkavora-client0 (the shared library)
# and kavora-client-dev (headers, static library, CMake and pkg-config
# files, the wire reference). Uses its `fail`, `check_needs`, `scratch` and `arch`.

# Checks one entry of a `dpkg-deb -c` listing: mode, root ownership and, for
# a link, its target.
# usage: expect_entry LISTING MODE PATH [LINK_TARGET]
expect_entry() {
  local listing="$1" mode="$2" path="$3" target="${4:-}" line
  line="$(awk -v p="./${path#/}" '$6 == p' "$listing")"
  if [ -z "$line" ]; then
    fail "$(basename "$listing" .txt): missing $path"
    return
  fi
  [ "$(awk '{print $1}' <<<"$line")" = "$mode" ] || fail "$path has mode $(awk '{print $1}' <<<"$line")"
  [ "$(awk '{print $2}' <<<"$line")" = root/root ] || fail "$path is owned by $(awk '{print $2}' <<<"$line")"
  [ -z "$target" ] || [ "$(awk '{print $8}' <<<"$line")" = "$target" ] || fail "$path does not point to $target"
}

runtime_deb="$scratch/libkavora-client0_0.1.9_${arch}.deb"
dev_deb="$scratch/kavora-client-dev_0.1.9_${arch}.deb"
for name in runtime dev; do
  var="${name}_deb"
  deb="${!var}"
  if [ ! -f "$deb" ]; then
    fail "no $(basename "$deb")"
    continue
  fi
  echo "== dpkg-deb -c $(basename "$deb")"
  dpkg-deb -c "$deb" | tee "$scratch/contents-$name.txt"
  echo "== dpkg-deb -f $(basename "$deb")"
  dpkg-deb -f "$deb" | tee "$scratch/info-$name.txt"
  [ "$(dpkg-deb -f "$deb" Version)" = 0.1.9 ] || fail "$(basename "$deb"): Version"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$(basename "$deb"): Architecture"
  [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "$(basename "$deb"): no Description"
  dpkg-deb -x "$deb" "$scratch/root-$name"
done

if [ -f "$runtime_deb" ]; then
  listing="$scratch/contents-runtime.txt"
  [ "$(dpkg-deb -f "$runtime_deb" Package)" = libkavora-client0 ] || fail "runtime Package name"
  [ "$(dpkg-deb -f "$runtime_deb" Section)" = libs ] || fail "runtime Section"
  expect_entry "$listing" -rw-r--r-- /usr/lib/libkavora-client.so.0.1.9
  expect_entry "$listing" lrwxrwxrwx /usr/lib/libkavora-client.so.0 libkavora-client.so.0.1.9
  # The shared library and its SONAME link, nothing else.
  [ "$(grep -vc '^d' "$listing")" -eq 2 ] || fail "the runtime package holds more than the library"
  lib="$scratch/root-runtime/usr/lib/libkavora-client.so.0.1.9"
  soname="$(readelf -d "$lib" | sed -nE 's/.*\(SONAME\).*\[(.*)\]/\1/p')"
  [ "$soname" = libkavora-client.so.0 ] || fail "SONAME is '$soname'"
  check_needs "$runtime_deb" "$scratch/root-runtime" "$scratch/root-runtime/usr/lib"
  shlibs="$(dpkg-deb --info "$runtime_deb" shlibs 2>/dev/null)"
  [ "$shlibs" = "libkavora-client 0 libkavora-client0 (= 0.1.9)" ] || fail "shlibs is '$shlibs'"
fi

if [ -f "$dev_deb" ]; then
  listing="$scratch/contents-dev.txt"
  [ "$(dpkg-deb -f "$dev_deb" Package)" = kavora-client-dev ] || fail "dev Package name"
  [ "$(dpkg-deb -f "$dev_deb" Section)" = libdevel ] || fail "dev Section"
  for header in client/Client.h client/ChangeRecord.h client/ProfileRecord.h client/RsaKeyPair.h \
    client/StatusQuery.h network/CommandNumber.h network/Encoding.h network/Frame.h crypto/Encrypter.h; do
    expect_entry "$listing" -rw-r--r-- "/usr/include/kavora/$header"
  done
  expect_entry "$listing" -rw-r--r-- /usr/lib/libkavora-client.a
  expect_entry "$listing" lrwxrwxrwx /usr/lib/libkavora-client.so libkavora-client.so.0
  for file in KavoraConfig.cmake KavoraConfigVersion.cmake KavoraTargets.cmake; do
    expect_entry "$listing" -rw-r--r-- "/usr/lib/cmake/Kavora/$file"
  done
  expect_entry "$listing" -rw-r--r-- /usr/lib/pkgconfig/kavora-client.pc
  expect_entry "$listing" -rw-r--r-- /usr/share/doc/kavora-client-dev/protocol.md
  # The library itself belongs to the runtime package; no programs here.
  if awk '{print $6}' "$listing" | grep -E '\.so\.[0-9]|/bin/|/sbin/|/share/kavora/'; then
    fail "the dev package holds runtime files"
  fi
  depends="$(dpkg-deb -f "$dev_deb" Depends)"
  for need in "libkavora-client0 (= 0.1.9)" libcrypto++-dev liblz4-dev pkg-config; do
    [[ "$depends" == *"$need"* ]] || fail "dev Depends lacks $need"
  done
  pc="$scratch/root-dev/usr/lib/pkgconfig/kavora-client.pc"
  grep -qx 'prefix=/usr' "$pc" || fail "kavora-client.pc does not name the prefix /usr"
fi
