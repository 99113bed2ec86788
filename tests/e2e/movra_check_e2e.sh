#!/usr/bin/env bash
# movra-check as support runs it: beside a copy of the virtual DLL's custom.ini and a
# profile file that breaks the device, and the product's beside the real DLL, where
# this machine has no kernel driver at all.
#   movra_check_e2e.sh BUILD_DIR OBJDUMP
set -uo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR OBJDUMP" >&2
  exit 2
fi
build=$1
objdump=$2
run=$build/wine-run
work=$build/movra-check-e2e
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
trap 'rm -rf "$work"' EXIT
rm -rf "$work"
mkdir -p "$work"

for tool in "$build/virtual/movra-check.exe" "$build/driver/movra-check.exe"; do
  [ -f "$tool" ] || { echo "FAIL: $tool missing" >&2; exit 1; }
  # Support copies it anywhere: nothing but the system's DLLs may it need.
  imports=$("$objdump" -p "$tool" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' |
    tr '[:upper:]' '[:lower:]' | grep -vxE 'advapi32.dll|kernel32.dll|msvcrt.dll|setupapi.dll|user32.dll|ole32.dll|oleaut32.dll|shell32.dll|winmm.dll')
  [ -z "$imports" ] || fail "$tool imports $imports"
done

# A folder with the tool, a custom.ini of two instances and the profile: check
# FOLDER PROFILE ARGS...
check() {
  local folder=$work/$1
  mkdir -p "$folder"
  cp "$build/virtual/movra-check.exe" "$folder/"
  sed 's/\r$//' "$build/virtual/custom.ini" >"$folder/custom.ini"
  printf '\n[ASIO1]\nAsioDriverGUID={6A1C3D61-8B0E-4F27-9D44-5C2E7B81A3F6}\nAsioDisplayName=Second\nAsioInstanceNumber=2\n' \
    >>"$folder/custom.ini"
  printf '%b' "$2" >"$folder/virtual_device.ini"
  shift 2
  run_program "$folder/movra-check.exe" "$@"
}
outcome() { grep -qx "$1: $2" "$work/out.txt"; }

check clean '[Device1]\n' /stream-ms 500
if [ $code -ne 0 ] || ! contains "driver: Movra Virtual Device, ASIO instance 1"; then
  fail "clean device: exit $code, want 0"; show
fi
for name in identity catalogue settings channels latencies stream; do
  outcome "$name" passed || { fail "clean device: $name did not pass"; show; }
done

check short '[Device1]\nShortAnswer=ASIO_QUERY_SETTINGS:200\n' /stream-ms 500
if [ $code -ne 1 ] || ! outcome catalogue FAILED ||
   ! contains "  IoctlAsioQuerySettings: answer length: expected 280 bytes, got 200" ||
   ! contains "result: FAILED (catalogue)"; then
  fail "short settings answer: exit $code, want 1 and the catalogue's line"; show
fi

# The second instance of custom.ini, on a bus whose second device answers it.
check second '[Device1]\n[Device2]\nAsioInstanceNumber=2\nInputs=Only\nSampleRate=44100\n' \
  /instance 2 /stream-ms 500
if [ $code -ne 0 ] || ! contains "driver: Second, ASIO instance 2"; then
  fail "/instance 2: exit $code, want 0"; show
fi

check held '[Device1]\nOpenError=32\n'
if [ $code -ne 2 ] || ! contains "no device: None of the 1 interface(s) present answers ASIO instance number 1; interface 0 could not be opened: Windows error 32." ||
   ! contains "result: NO DEVICE"; then
  fail "device that cannot be opened: exit $code, want 2 and the reason"; show
fi

check broken '[Device1]\nAnswerWord=ASIO_QUERY_SETTINGS\n'
if [ $code -ne 2 ] || ! contains "virtual device: " || ! contains "AnswerWord=ASIO_QUERY_SETTINGS: not NAME:OFFSET:VALUE"; then
  fail "refused profile file: exit $code, want 2 and the file's error"; show
fi

for args in "/instance 0" "/instance 3" "/stream-ms 50" "/verbose"; do
  # shellcheck disable=SC2086
  check usage '[Device1]\n' $args
  if [ $code -ne 3 ] || [ -s "$work/out" ] || ! grep -q '^movra-check: ' "$work/err"; then
    fail "movra-check $args: exit $code, want 3 and the reason on stderr"; show
  fi
done

# The product's, on this machine without the family's kernel driver.
run_program "$build/driver/movra-check.exe" /stream-ms 500
if [ $code -ne 2 ] || ! contains "no device: No interface of the ASIO interface class {4D4F5653-4131-4E60-9C21-3A5B7E90C1D4} is present."; then
  fail "product movra-check without a device: exit $code, want 2 and the class"; show
fi

[ $failures -eq 0 ] || exit 1
echo "movra-check end to end: all checks passed"
