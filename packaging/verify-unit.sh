#!/usr/bin/env bash
# Verifies the packaged systemd unit with systemd-analyze: syntax, every key
# known, the server it starts executable. Warnings count as failures.
# usage: verify-unit.sh SCRATCH_DIR   (where check-package.sh unpacked the packages)
# Exit 77 (skipped) when systemd-analyze is missing.
set -euo pipefail

scratch="$(cd "$1" && pwd)"
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze not found; the unit was not verified"
  exit 77
fi

root="$scratch/root-kavora-server"
unit="$root/lib/systemd/system/kavora-server@.service"
[ -f "$unit" ] || { echo "FAIL: $unit not found (run the package check first)"; exit 1; }

# Verify an instance, with ExecStart pointed at the unpacked server binary,
# which this machine does not have at /usr/sbin, and its stage's file there.
dir="$scratch/verify"
rm -rf "$dir"
mkdir -p "$dir"
instance="$dir/kavora-server@stage-velmora.service"
sed "s#^ExecStart=/usr/sbin/kavora-server #ExecStart=$root/usr/sbin/kavora-server #" "$unit" >"$instance"
grep -q "^ExecStart=$root/usr/sbin/kavora-server --stage %i\$" "$instance" ||
  { echo "FAIL: unexpected ExecStart"; exit 1; }

echo "== systemd-analyze verify kavora-server@.service"
status=0
out="$(systemd-analyze verify --man=no "$instance" 2>&1)" || status=$?
[ -n "$out" ] && echo "$out"
if [ "$status" -ne 0 ] || [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify (status $status)"
  exit 1
fi
echo "verify: no findings"

echo "== systemd-analyze security --offline=yes"
status=0
# The threshold counts tenths: 20 is an overall exposure of 2.0.
systemd-analyze security --offline=yes --threshold=20 --no-pager "$instance" >"$dir/security.txt" 2>&1 || status=$?
grep -E 'Overall exposure' "$dir/security.txt" || cat "$dir/security.txt"
if [ "$status" -ne 0 ]; then
  echo "FAIL: exposure above the threshold"
  exit 1
fi
