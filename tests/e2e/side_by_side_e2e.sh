#!/usr/bin/env bash
# The x64 and x86 virtual-device DLLs registered side by side in one 64-bit Windows
# installation, each with its own architecture's regsvr32: a 64-bit host finds and
# streams the x64 driver, a 32-bit host the x86 one; unregistering one leaves the
# other registered and working; after both nothing of either is left.
#   side_by_side_e2e.sh X64_BUILD_DIR X86_BUILD_DIR
set -uo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 X64_BUILD_DIR X86_BUILD_DIR" >&2
  exit 2
fi
x64=$1
x86=$2
run=$x64/wine-run
work=$x64/side-by-side-e2e
declare -A host=([64]="$x64/tools/asiohost.exe" [32]="$x86/tools/asiohost.exe")
declare -A dll=([64]="$x64/virtual/movra_asio_virtual.dll" [32]="$x86/virtual/movra_asio_virtual.dll")
declare -A regsvr32=([64]=regsvr32 [32]='C:\windows\syswow64\regsvr32.exe')
declare -A reg=([64]=reg [32]='C:\windows\syswow64\reg.exe')

name=$(sed -n 's/^AsioDisplayName=//p' "$x64/virtual/custom.ini" | tr -d '\r')
clsid=$(sed -n 's/^AsioDriverGUID=//p' "$x64/virtual/custom.ini" | tr -d '\r')
for bits in 64 32; do
  if [ ! -f "${host[$bits]}" ] || [ ! -f "${dll[$bits]}" ]; then
    echo "FAIL: the $bits-bit asiohost.exe or virtual DLL is missing" >&2
    exit 1
  fi
done
if [ -z "$name" ] || [ -z "$clsid" ]; then
  echo "FAIL: no display name or CLSID in custom.ini" >&2
  exit 1
fi

cleanup() {
  for bits in 64 32; do
    "$run" "${regsvr32[$bits]}" /s /u "${dll[$bits]}" </dev/null >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"

source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
# Runs the asiohost of that many bits.
asiohost() {
  local bits=$1
  shift
  run_program "${host[$bits]}" "$@"
}
register() {
  "$run" "${regsvr32[$1]}" /s ${2:-} "${dll[$1]}" </dev/null >/dev/null 2>&1 ||
    fail "$1-bit regsvr32 /s ${2:-} failed"
}
# The driver list of a host of that many bits names the driver as its own, with
# its own architecture's DLL.
lists_own() {
  local bits=$1 folder
  folder=$(basename "$(dirname "$(dirname "${dll[$bits]}")")")
  asiohost "$bits" list
  [ $code -eq 0 ] && grep -qxF -- "$name" "$work/out.txt" &&
    grep -qiF -- "\\$folder\\virtual\\movra_asio_virtual.dll" "$work/out.txt"
}
streams() {
  asiohost "$1" stream "$name" --seconds 2 --buffer 256 --max-missed "$any_missed"
  [ $code -eq 0 ] && contains "loopback: exact" && contains "result: OK"
}
other() { [ "$1" = 64 ] && echo 32 || echo 64; }
# Neither registry view of that many bits keeps the class or the driver list entry.
nothing_left_in() {
  local bits=$1
  ! "$run" "${reg[$bits]}" query "HKLM\\SOFTWARE\\ASIO\\$name" </dev/null >/dev/null 2>&1 &&
    ! "$run" "${reg[$bits]}" query "HKCR\\CLSID\\$clsid" </dev/null >/dev/null 2>&1
}

register 64
register 32
for bits in 64 32; do
  lists_own "$bits" || { fail "the $bits-bit host does not list its own driver"; show; }
  streams "$bits" || { fail "the $bits-bit host does not stream its driver"; show; }
done

# Each unregistered alone: the other stays registered and working, and the host
# that lost its driver is told where it went.
for gone in 32 64; do
  kept=$(other "$gone")
  register "$gone" /u
  lists_own "$kept" || { fail "with the $gone-bit driver unregistered the $kept-bit host lost its own"; show; }
  streams "$kept" || { fail "with the $gone-bit driver unregistered the $kept-bit host cannot stream"; show; }
  asiohost "$gone" list
  if [ $code -ne 0 ] || ! contains "$name [registered for $kept-bit hosts only]"; then
    fail "the $gone-bit host's list does not say the driver is for $kept-bit hosts only"; show
  fi
  asiohost "$gone" stream "$name" --seconds 1
  if [ $code -ne 1 ] || ! grep -qF "registered for $kept-bit hosts only" "$work/err"; then
    fail "the $gone-bit host's stream (exit $code) does not say why it cannot load the driver"; show
  fi
  if "$run" "${reg[$gone]}" query "HKCR\\CLSID\\$clsid" </dev/null >/dev/null 2>&1; then
    fail "the $gone-bit view still has the class after its unregistration"
  fi
  register "$gone"
done

register 64 /u
register 32 /u
for bits in 64 32; do
  nothing_left_in "$bits" || fail "the $bits-bit registry view keeps the class or the driver list entry"
  asiohost "$bits" list
  if [ $code -ne 0 ] || ! contains "no ASIO drivers registered"; then
    fail "the $bits-bit host still lists drivers after both were unregistered"; show
  fi
done

[ $failures -eq 0 ] || exit 1
echo "side by side end to end: all checks passed"
