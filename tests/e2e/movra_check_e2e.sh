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
# As a support script reads it: lines end in LF, into a pipe too.
run_piped "$work/clean/movra-check.exe" /stream-ms 500
if grep -q $'\r' "$work/out" || ! tail -n 1 "$work/out" | grep -qx 'result: OK'; then
  fail "movra-check | tail -n 1 is not the line 'result: OK'"; show
  od -c "$work/out" | tail -n 3 >&2
fi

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
if [ $code -ne 2 ] || ! contains "no device: None of the 1 interface(s) present answers ASIO instance number 1; interface 0 could not be opened: Windows error 32 (" ||
   ! contains "result: NO DEVICE"; then
  fail "device that cannot be opened: exit $code, want 2 and the reason"; show
fi

check broken '[Device1]\nAnswerWord=ASIO_QUERY_SETTINGS\n'
if [ $code -ne 2 ] || ! contains "virtual device: " || ! contains "AnswerWord=ASIO_QUERY_SETTINGS: not NAME:OFFSET:VALUE"; then
  fail "refused profile file: exit $code, want 2 and the file's error"; show
fi

# Refusals: the one line says what was refused and what would be taken, the usage
# follows, nothing goes to stdout.
instance_takes='/instance takes an ASIO instance number from 1 to 4294967295 (an AsioInstanceNumber of custom.ini)'
refusals=(
  "/instance|$instance_takes; none was given"
  "/instance 0|$instance_takes, not \"0\""
  "/instance -1|$instance_takes, not \"-1\""
  "/instance 4294967296|$instance_takes, not \"4294967296\""
  "/instance 3|custom.ini has no ASIO instance with AsioInstanceNumber 3 (it has 1, 2)."
  "/stream-ms|/stream-ms takes 100 to 600000 milliseconds; none was given"
  "/stream-ms 50|/stream-ms takes 100 to 600000 milliseconds, not \"50\""
  "/stream-ms 500 /instance|$instance_takes; none was given"
  "/verbose|unknown argument \"/verbose\""
  "/version /instance 1|/version takes no other argument"
)
for entry in "${refusals[@]}"; do
  args=${entry%%|*}
  # shellcheck disable=SC2086
  check usage '[Device1]\n' $args
  if [ $code -ne 3 ] || [ -s "$work/out" ] || grep -q $'\r' "$work/err" ||
     [ "$(head -n 1 "$work/err")" != "movra-check: ${entry#*|}" ] ||
     [ "$(sed -n 2p "$work/err")" != "usage: movra-check [/instance N] [/stream-ms MS] | /version | /help" ]; then
    fail "movra-check $args: exit $code, want 3, \"movra-check: ${entry#*|}\" and the usage on stderr"; show
  fi
done
# An instance section missing a key is no instance: the refusal says what one needs.
mkdir -p "$work/unnamed"
cp "$build/virtual/movra-check.exe" "$work/unnamed/"
sed 's/\r$//; /^AsioDisplayName=/d' "$build/virtual/custom.ini" >"$work/unnamed/custom.ini"
run_program "$work/unnamed/movra-check.exe"
if [ $code -ne 3 ] || ! grep -q '^movra-check: .*custom.ini names no ASIO instance: \[ASIO\] needs AsioDriverGUID (a GUID in braces) and AsioDisplayName\.$' "$work/err"; then
  fail "custom.ini without AsioDisplayName: exit $code, want 3 and what an instance needs"; show
fi
check help '[Device1]\n' /help
if [ $code -ne 0 ] || [ -s "$work/err" ] || ! contains "/stream-ms MS   how long the short stream runs"; then
  fail "movra-check /help: exit $code, want 0 and the options on stdout"; show
fi

# The product's, on this machine without the family's kernel driver.
run_program "$build/driver/movra-check.exe" /stream-ms 500
if [ $code -ne 2 ] || ! contains "no device: No interface of the ASIO interface class {4D4F5653-4131-4E60-9C21-3A5B7E90C1D4} is present."; then
  fail "product movra-check without a device: exit $code, want 2 and the class"; show
fi

[ $failures -eq 0 ] || exit 1
echo "movra-check end to end: all checks passed"
