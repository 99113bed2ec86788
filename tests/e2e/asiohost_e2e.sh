#!/usr/bin/env bash
# asiohost against the virtual-device DLL as a user runs it: registered by
# regsvr32, found in the driver list, queried and streamed through COM, with what
# the outputs send coming back on the inputs.
#   asiohost_e2e.sh BUILD_DIR
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$1
run=$build/wine-run
host=$build/tools/asiohost.exe
dll=$build/virtual/movra_asio_virtual.dll
work=$build/asiohost-e2e

# The name the DLL registers comes from the configuration beside it.
name=$(sed -n 's/^AsioDisplayName=//p' "$build/virtual/custom.ini" | tr -d '\r')
if [ -z "$name" ] || [ ! -f "$dll" ] || [ ! -f "$host" ]; then
  echo "FAIL: no display name in custom.ini, or DLL or asiohost.exe missing" >&2
  exit 1
fi

cleanup() {
  "$run" regsvr32 /s /u "$dll" </dev/null >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs asiohost with the arguments; its exit code goes to $code, its output to
# $work/out and $work/err.
code=0
asiohost() {
  "$run" "$host" "$@" </dev/null >"$work/out" 2>"$work/err"
  code=$?
  tr -d '\r' <"$work/out" >"$work/out.txt"
}
show() {
  sed 's/^/  | /' "$work/out.txt" "$work/err" >&2
}
contains() { grep -qF -- "$1" "$work/out.txt"; }
# A refusal is one line on stderr and nothing on stdout.
one_error_line() {
  [ "$(wc -l <"$work/err")" -eq 1 ] && [ ! -s "$work/out" ] && grep -qF -- "$1" "$work/err"
}

"$run" regsvr32 /s "$dll" </dev/null >/dev/null 2>&1 || fail "regsvr32 /s failed"

asiohost list
if [ $code -ne 0 ] || ! grep -qxF -- "$name" "$work/out.txt"; then
  fail "list (exit $code) does not show \"$name\" as a complete entry"; show
fi

asiohost info "$name"
if [ $code -ne 0 ] || ! contains "driver: \"$name\"" || ! contains '"In 1" Int32LSB' ||
   ! contains '"Out 2" Int32LSB'; then
  fail "info (exit $code) does not show the driver and its channels"; show
fi

asiohost info "${name^^}"
[ $code -eq 0 ] || { fail "info with the name in upper case: exit $code"; show; }

# A busy machine may wake the driver's thread late now and then; that is for the
# benchmarks to judge, and the loopback check skips merged ticks.
asiohost stream "$name" --seconds 2 --buffer 256 --max-missed 8
if [ $code -ne 0 ] || ! contains "loopback: exact" || ! contains "position errors 0," ||
   ! contains "result: OK"; then
  fail "stream (exit $code) did not stream with exact loopback"; show
fi

asiohost info NoSuchDriver
if [ $code -ne 1 ] || ! one_error_line "unknown driver"; then
  fail "info NoSuchDriver: exit $code, want 1 and one line"; show
fi

asiohost stream "$name" --seconds 1 --rate 12345
if [ $code -ne 1 ] || ! one_error_line "12345 Hz refused"; then
  fail "stream --rate 12345: exit $code, want 1 and one line"; show
fi

asiohost stream "$name" --seconds 1 --outputs 0,2
if [ $code -ne 1 ] || ! one_error_line "output channel 2 out of range"; then
  fail "stream --outputs 0,2: exit $code, want 1 and one line"; show
fi

asiohost stream "$name" --seconds 1 --signal square
if [ $code -ne 2 ] || ! one_error_line "--signal"; then
  fail "stream --signal square: exit $code, want 2 and one line"; show
fi

"$run" regsvr32 /s /u "$dll" </dev/null >/dev/null 2>&1 || fail "regsvr32 /s /u failed"
asiohost list
if [ $code -ne 0 ] || grep -qF -- "$name" "$work/out.txt"; then
  fail "list (exit $code) still shows \"$name\" after unregistering"; show
fi

[ $failures -eq 0 ] || exit 1
echo "asiohost end to end: all checks passed"
