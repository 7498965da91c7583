# What the package and image checks share; sourced, not run.
#   skip_without WHAT TOOL...  exits 77 (skipped) with "SKIP: TOOL not found; WHAT"
#                              for the first TOOL missing from PATH
#   fail MESSAGE...            prints "FAIL: MESSAGE" and counts it in $failures

failures=0

skip_without() {
  local what="$1" tool
  shift
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIP: $tool not found; $what"
      exit 77
    fi
  done
}

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
