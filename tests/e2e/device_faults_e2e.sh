#!/usr/bin/env bash
# asiohost against virtual devices that misbehave, each described by a profile file
# beside a copy of the virtual-device DLL and registered from there: a device pulled
# out mid-stream that comes back and one that does not, a device that stalls, and
# requests that fail or answer late.
#   device_faults_e2e.sh BUILD_DIR
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$1
run=$build/wine-run
work=$build/device-faults-e2e
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
with_virtual_device
# A failed stream: exactly one error line among the live status on stderr.
one_failure_line() {
  [ "$(grep -c '^asiohost: ' "$work/err")" -eq 1 ] && grep -q "^asiohost: .*$1" "$work/err"
}

# 200 switches of 256 samples at 48 kHz are about a second; the device is back a
# second after it went, and the host sets the driver up again once init works.
profile returns '[Device1]\nRemoveAfterSwitches=200\nReturnAfterMs=1000\n'
asiohost stream "$name" --seconds 4 --buffer 256 --reconnect 5 --max-missed "$any_missed"
if [ $code -ne 0 ] || ! grep -qE 'device removed after [0-9]+ switches, back after [0-9.]+ s, streamed on' \
     "$work/out.txt" || ! contains "resets 1," || ! contains "loopback: exact" ||
   ! contains "result: OK"; then
  fail "stream through a removal and return: exit $code, want 0, the return and exact loopback"; show
fi

profile gone '[Device1]\nRemoveAfterSwitches=200\n'
asiohost stream "$name" --seconds 4 --buffer 256 --reconnect 1
if [ $code -ne 1 ] ||
   ! one_failure_line 'device removed after [0-9]* switches and not back within 1 s: .*init failed: No device is connected to the PC\.' ||
   ! contains "result: FAILED"; then
  fail "stream through a removal without return: exit $code, want 1 and one line"; show
fi

profile stalls '[Device1]\nStallAfterSwitches=200\n'
asiohost stream "$name" --seconds 6 --buffer 256 --reconnect 5
if [ $code -ne 1 ] || ! one_failure_line 'the device stopped delivering after [0-9]* switches' ||
   ! contains "result: FAILED"; then
  fail "stream on a stalling device: exit $code, want 1 and one line"; show
fi

# A failing request while the host sets up: one line naming the call and its error.
profile channels '[Device1]\nFailRequest=ASIO_QUERY_CHANNELS:1:DEVICE_REMOVED\n'
asiohost stream "$name" --seconds 1
if [ $code -ne 1 ] || ! one_error_line "init failed: "; then
  fail "stream with a failing channel query: exit $code, want 1 and one line"; show
fi
profile acquire '[Device1]\nFailRequest=ASIO_ACQUIRE_CHANNEL:2:0xC000009D\n'
asiohost stream "$name" --seconds 1
if [ $code -ne 1 ] || ! one_error_line "createBuffers failed (ASE_HWMalfunction)"; then
  fail "stream with a failing acquire: exit $code, want 1 and one line"; show
fi

# A refused enable: start has answered already, so the host is asked for a reset;
# the second enable goes through and the stream runs.
profile enable '[Device1]\nFailRequest=IoctlAsioEnableChannels:1:BUSY\n'
asiohost stream "$name" --seconds 1 --buffer 256 --max-missed "$any_missed"
if [ $code -ne 0 ] || ! contains "resets 1," || ! contains "loopback: exact" ||
   ! contains "result: OK"; then
  fail "stream with a refused enable: exit $code, want 0 after one reset"; show
fi

profile slow '[Device1]\nRequestDelayMs=20\n'
asiohost stream "$name" --seconds 1 --buffer 256 --max-missed "$any_missed"
if [ $code -ne 0 ] || ! contains "loopback: exact" || ! contains "result: OK"; then
  fail "stream with every request 20 ms late: exit $code, want 0"; show
fi

[ $failures -eq 0 ] || exit 1
echo "device faults end to end: all checks passed"
