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

broken_name="Movra E2E Broken Entry"
broken_key="HKLM\\SOFTWARE\\ASIO\\$broken_name"
# A driver that crashes its host as it is created (tests/e2e/CrashingDriver.cpp).
crashing_name="Movra E2E Crashing Driver"
crashing_key="HKLM\\SOFTWARE\\ASIO\\$crashing_name"
crashing_class='HKCR\CLSID\{6A1C0E52-3B7D-4F19-9C2E-5D8A4B7F3E21}'
# The driver's trace settings of the DLL in this prefix (see the trace checks).
trace_key='Software\Zarnek\Debug\movra_asio_virtual.dll\default'
forget_trace() {
  "$run" reg delete "HKLM\\$trace_key" /f </dev/null >/dev/null 2>&1
  "$run" reg delete "HKCU\\$trace_key" /f </dev/null >/dev/null 2>&1
}
cleanup() {
  "$run" regsvr32 /s /u "$dll" </dev/null >/dev/null 2>&1 || true
  "$run" reg delete "$broken_key" /f </dev/null >/dev/null 2>&1 || true
  "$run" reg delete "$crashing_key" /f </dev/null >/dev/null 2>&1 || true
  "$run" reg delete "$crashing_class" /f </dev/null >/dev/null 2>&1 || true
  forget_trace || true
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"

source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"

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
# Each output comes back two buffers and both converter delays (256 each) later.
asiohost stream "$name" --seconds 2 --buffer 256 --max-missed "$any_missed"
if [ $code -ne 0 ] || ! contains "loopback: exact, delay 1024 samples" ||
   ! contains "position errors 0," || ! contains "result: OK"; then
  fail "stream (exit $code) did not stream with exact loopback after 1024 samples"; show
fi
# The driver's drop-outs beside asiohost's own count: counted and told, or not reported.
if ! grep -qE '^  drop-outs: (driver [0-9]+ \(missed switches [0-9]+, host overruns [0-9]+, late wakes [0-9]+, periods lost [0-9]+\), told the host [0-9]+ times?|the driver does not report drop-outs); asiohost counted [0-9]+ missed switch(es)?$' "$work/out.txt"; then
  fail "stream printed no drop-out line"; show
fi
# The driver's timestamps come from the high-resolution counter, not timeGetTime()'s
# millisecond grid.
if ! grep -q '^  device clock: 4[0-9.]* Hz measured, [-+][0-9.]* ppm; timestamps stray' "$work/out.txt"; then
  fail "stream printed no device clock line measured from fine timestamps"; show
fi
# Into a file (as into a pipe or a log) the live status is a line of its own each
# second, not one line rewritten with carriage returns, and it fits 80 columns.
status_lines=$(grep -cE '^ *[0-9]+\.[0-9] s  switches [0-9]+  missed [0-9]+  period [0-9]+/[0-9]+/[0-9]+ us  pos [0-9]+$' "$work/err")
if [ "$status_lines" -lt 1 ] || [ "$status_lines" -ne "$(wc -l <"$work/err")" ] ||
   grep -q $'\r' "$work/err" || [ "$(wc -L <"$work/err")" -ge 80 ]; then
  fail "stream's status into a file: $status_lines status lines, want one a second, nothing else, each within 80 columns"
  show
fi
# What a script reads: UTF-8 and LF line ends, so that the last line is the verdict
# as it stands.
if [ "$(tail -n 1 "$work/out")" != "result: OK" ] || grep -q $'\r' "$work/out" ||
   ! grep -q "timestamps stray [0-9]* $(printf '\xc2\xb5')s rms" "$work/out"; then
  fail "stream's output in a pipe: want LF line ends, µs in UTF-8 and result: OK last"; show
fi
asiohost --version
if [ $code -ne 0 ] || ! grep -qxE 'asiohost version [0-9]+ \((x86|x64)\)' "$work/out.txt"; then
  fail "--version: exit $code"; show
fi

asiohost info NoSuchDriver
if [ $code -ne 1 ] || ! one_error_line "unknown driver"; then
  fail "info NoSuchDriver: exit $code, want 1 and one line"; show
fi

asiohost stream "$name" --seconds 1 --rate 12345
if [ $code -ne 1 ] || ! one_error_line "12345 Hz refused"; then
  fail "stream --rate 12345: exit $code, want 1 and one line"; show
fi

asiohost stream "$name" --seconds 1 --buffer 100
if [ $code -ne 1 ] || ! one_error_line "buffer size 100 refused by the driver (min 256, max 256"; then
  fail "stream --buffer 100: exit $code, want 1 and one line"; show
fi

asiohost stream "$name" --seconds 1 --outputs 0,2
if [ $code -ne 1 ] || ! one_error_line "output channel 2 out of range"; then
  fail "stream --outputs 0,2: exit $code, want 1 and one line"; show
fi

# A loopback check asked for where no input has its output streamed.
asiohost stream "$name" --seconds 1 --outputs 1 --inputs 0 --expect-loopback
if [ $code -ne 1 ] || ! one_error_line "--expect-loopback has nothing to compare"; then
  fail "stream --expect-loopback --outputs 1 --inputs 0: exit $code, want 1 and one line"; show
fi

asiohost stream "$name" --seconds 1 --signal square
if [ $code -ne 2 ] || ! one_error_line "--signal"; then
  fail "stream --signal square: exit $code, want 2 and one line"; show
fi

# The driver's trace through asiohost: settings written by the driver on its first
# load, the trace file turned on with chosen levels, filled when the driver is next
# loaded and used, and left alone once it is off. The prefix's settings of the DLL
# start and end deleted, so that nothing of this stays on for the other tests.
forget_trace || true
file_part() { sed -n '/^file: /,$p' "$work/out.txt"; }

asiohost trace "$name" show
if [ $code -ne 0 ] || ! contains "settings: HKEY_LOCAL_MACHINE\\$trace_key" ||
   ! contains "trace file: off" || ! contains "off 16 ASIO calls: state changes" ||
   ! contains "file: " || ! contains "movra_asio_virtual.log"; then
  fail "trace show on a driver never loaded: exit $code, want its default settings"; show
fi
asiohost trace "$name" on --level "error,Warning,ASIO calls: state changes"
if [ $code -ne 0 ] || ! contains "levels: Error, Warning, ASIO calls: state changes"; then
  fail "trace on with levels: exit $code"; show
fi
asiohost info "$name"
asiohost trace "$name" show --lines 100
if [ $code -ne 0 ] || ! contains "trace file: on" || ! contains "on  16 ASIO calls: state changes" ||
   ! contains "off 02 Info" || ! contains "DllMain DLL_PROCESS_ATTACH" ||
   ! contains "AsioDriver::init[" || contains "AsioDriver::CreateInstance"; then
  fail "trace show after a load with the trace on: exit $code, want the chosen levels in the file"; show
fi
asiohost trace "$name" on --level 0,1
asiohost info "$name"
asiohost trace "$name" show --lines 100
if [ $code -ne 0 ] || ! contains "DllMain DLL_PROCESS_ATTACH" || contains "AsioDriver::init["; then
  fail "trace on --level 0,1: exit $code, want warnings and no state changes in the file"; show
fi
file_part >"$work/trace-before"
asiohost trace "$name" off
[ $code -eq 0 ] || { fail "trace off: exit $code"; show; }
asiohost info "$name"
asiohost trace "$name" show --lines 100
file_part >"$work/trace-after"
if [ $code -ne 0 ] || ! contains "trace file: off" || ! cmp -s "$work/trace-before" "$work/trace-after"; then
  fail "trace off: exit $code, want the file as it was after the next load"; show
fi
# Complete settings of the current user come first for the driver, so asiohost
# changes those.
"$run" reg copy "HKLM\\$trace_key" "HKCU\\$trace_key" /f </dev/null >/dev/null 2>&1 ||
  fail "reg copy of the trace settings failed"
asiohost trace "$name" on --level warning
asiohost info "$name"
asiohost trace "$name" show --lines 100
if [ $code -ne 0 ] || ! contains "settings: HKEY_CURRENT_USER\\$trace_key" ||
   ! contains "trace file: on" || ! contains "DllMain DLL_PROCESS_ATTACH"; then
  fail "trace on with the current user's settings: exit $code, want those changed and used"; show
fi
asiohost trace "$name" on --level "Error,Verbose"
if [ $code -ne 2 ] || ! one_error_line 'bad value "Verbose" for --level: want the driver'; then
  fail "trace on --level Verbose: exit $code, want 2 and one line"; show
fi
asiohost trace NoSuchDriver show
if [ $code -ne 1 ] || ! one_error_line "unknown driver"; then
  fail "trace NoSuchDriver: exit $code, want 1 and one line"; show
fi
forget_trace || true

# Ctrl-C (SIGINT, which Wine hands to the console's control handler) ends a long
# stream cleanly, judged by what it did until then; late wakes are for the benchmarks.
interrupt_when switches stream "$name" --seconds 120 --max-missed "$any_missed"
if [ $code -ne 0 ] || ! contains "(interrupted)" || ! contains "result: OK"; then
  fail "stream interrupted by Ctrl-C: exit $code, want 0 and an interrupted summary"; show
fi

# Virtual devices described by a profile file beside a copy of the DLL, registered
# from there: a device that cannot be opened, one with a single rate, one that asks
# for a reset in the middle of the stream.

profile in-use '[Device1]\nOpenError=32\n'
asiohost info "$name"
if [ $code -ne 1 ] || ! contains "driver: \"$name\" version" ||
   ! contains "init failed: No device is connected to the PC." || ! grep -qF "init failed" "$work/err"; then
  fail "info on a device in use: exit $code, want 1 with name, version and message"; show
fi
asiohost stream "$name" --seconds 1
if [ $code -ne 1 ] || ! one_error_line "init failed: No device is connected to the PC."; then
  fail "stream on a device in use: exit $code, want 1 and one line"; show
fi

# info lists the PCM and the DSD rates apart, the uncommon ones too, and what a host
# is told of the latencies once it streams beside what the driver says before.
profile rates '[Device1]\nPcmRates=32000,48000,384000\nDsdRates=5644800\n'
asiohost info "$name"
if [ $code -ne 0 ] || ! contains "PCM rates accepted: 32000, 48000, 384000 Hz" ||
   ! contains "DSD rates accepted: 5644800 Hz" ||
   ! contains "latencies before buffers exist: input 256, output 256 samples" ||
   ! contains "latencies a host is told (buffers of 256): input 512, output 512 samples"; then
  fail "info on a device of three PCM rates and one DSD rate: exit $code"; show
fi
# A refused rate names the rates of its format.
asiohost stream "$name" --seconds 1 --format dsd --rate 48000
if [ $code -ne 1 ] ||
   ! one_error_line "sample rate 48000 Hz refused by the driver in DSD: setSampleRate failed (ASE_NoClock); in DSD it takes 5644800 Hz"; then
  fail "stream --format dsd --rate 48000: exit $code, want 1 and the DSD rates named"; show
fi

profile one-rate '[Device1]\nPcmRates=48000\nDsdRates=\n'
asiohost info "$name"
if [ $code -ne 0 ] || ! contains "PCM rates accepted: 48000 Hz" ||
   ! contains "DSD rates accepted: none"; then
  fail "info on a 48 kHz-only device: exit $code, want only 48000 accepted"; show
fi
asiohost stream "$name" --seconds 1 --rate 44100
if [ $code -ne 1 ] ||
   ! one_error_line "sample rate 44100 Hz refused by the driver (canSampleRate: ASE_NoClock); in PCM it takes 48000 Hz"; then
  fail "stream --rate 44100 on a 48 kHz-only device: exit $code, want 1 and the rate it takes"; show
fi
asiohost stream "$name" --seconds 1 --format dsd
if [ $code -ne 1 ] || ! one_error_line "DSD stream format refused by the driver"; then
  fail "stream --format dsd on a PCM-only device: exit $code, want 1 and one line"; show
fi

# The reset comes about half a second in; the host sets up again and streams on,
# with the loopback exact in both runs.
profile resets '[Device1]\nResetAfterSwitches=100\n'
asiohost stream "$name" --seconds 2 --buffer 256 --max-missed "$any_missed"
if [ $code -ne 0 ] || ! contains "resets 1," || ! contains "loopback: exact" ||
   ! contains "position errors 0," || ! contains "result: OK"; then
  fail "stream with a reset request: exit $code, want one reset and exact loopback"; show
fi

# A device that skips the signal of switch 50 and every 100th after: the driver
# counts each as a drop-out, tells the host, and steps its sample position over the
# period lost, so the loopback holds at one delay without being moved by whole
# buffers, and the driver's counts agree with what asiohost missed.
profile skips '[Device1]\nSkipSwitches=50:100\n'
asiohost stream "$name" --seconds 3 --buffer 256 --expect-loopback --max-missed any
if [ $code -ne 0 ] || ! contains "loopback: exact, delay 1024 samples" ||
   contains "loopback moved by whole buffers" || contains "placed by counting switches" ||
   contains "drop-outs disagree" ||
   ! grep -qE '^  missed switches [1-9][0-9]* ' "$work/out.txt" ||
   ! grep -qE '^  drop-outs: driver [1-9][0-9]* \(missed switches [1-9][0-9]*, ' "$work/out.txt" ||
   ! contains "position errors 0," || ! contains "result: OK"; then
  fail "stream on a device that skips switches: exit $code, want the drop-outs counted alike and the loopback exact in place"; show
fi

# A device that stalls for ten periods at its fourth switch, before the first sound
# has come back (2 x 64 + 322 samples): the half it came in is never read, so the
# first sound seen is not the signal's first. The host finds the delay in the data
# once what left after the stall comes back, to the sample.
profile early_stall '[Device1]\nBufferSize=64\nInputLatency=300\nOutputLatency=5\nUnreportedDelay=17\nLateSwitches=4:0:1000\n'
asiohost stream "$name" --seconds 1 --buffer 64 --expect-loopback --max-missed any
if [ $code -ne 0 ] || ! contains "loopback: exact, delay 450 samples" ||
   ! grep -qE '^  missed switches [1-9][0-9]* ' "$work/out.txt" || ! contains "result: OK"; then
  fail "stream on a device that stalls before the first sound comes back: exit $code, want the delay found and the loopback exact"; show
fi

# A device whose line gets one sample wrong, long after the first sound came back:
# the check fails on that one switch and names it (where, how each pair read, the
# timing of the switches that wrote its outputs, and what the first pair that
# differs holds: how much as written, where it first was not, and whether it is its
# output's signal from another place), so that whoever reads the summary can tell a
# device's fault from a late host. The device's sample 20000 is
# the host's 20096 (its two pre-roll halves come first): the half at 20096, whose
# outputs the switches at 19456 and 19520 wrote, 640 samples before.
profile corrupt '[Device1]\nBufferSize=64\nCorruptedSample=20000\n'
# A late or early switch of a busy machine in the dozen before the corrupted one
# leaves it unjudged, as any data an anomaly reached: such a run says nothing of the
# check and is repeated, up to five runs.
corrupt_stream() {
  local try
  for try in 1 2 3 4 5; do
    asiohost stream "$name" "$@" --expect-loopback --max-missed any
    if ! { contains "loopback: exact" && grep -qE '^  loopback not judged at [1-9]' "$work/out.txt"; }; then
      return
    fi
    echo "note: run $try left the corrupted switch unjudged after a late switch; again" >&2
  done
}
corrupt_stream --seconds 1 --buffer 64
if [ $code -ne 1 ] || ! contains "loopback: 1 of " ||
   ! grep -qE '^  first difference: switch [0-9]+ at 20096 \(it began [0-9]+ us after the switch before and had read its inputs [0-9]+ us later\), pairs read as "[xt]=*" .*written by the switches at 19456, began [0-9]+ us .*; at 19520, .*; the pair of channel 0 came back with 63 of its 64 samples as written, the first other at [0-9]+ \(0x[0-9a-f]{8} where 0x[0-9a-f]{8} was written, 0x[0-9a-f]{8} before\), and holds its output.s signal at no shift within 256 buffers$' "$work/out.txt" ||
   ! contains "result: FAILED"; then
  fail "stream on a device that corrupts one sample: exit $code, want that one switch found, named, and the run failed"; show
fi
# The same in DSD, one bit: bit 100000 comes back in the half at 8 x 16384.
profile corrupt_dsd '[Device1]\nCorruptedSample=100000\n'
corrupt_stream --seconds 1 --format dsd
if [ $code -ne 1 ] || ! contains "loopback: 1 of " ||
   ! grep -qE '^  first difference: switch [0-9]+ at 131072 .*; the pair of channel 0 came back with 2047 of its 2048 bytes as written, the first other at [0-9]+ \(0x000000[0-9a-f]{2} where 0x000000[0-9a-f]{2} was written, 0x000000[0-9a-f]{2} before\)$' "$work/out.txt" ||
   ! contains "result: FAILED"; then
  fail "stream --format dsd on a device that corrupts one bit: exit $code, want that one switch found, named, and the run failed"; show
fi
# A host thread the system holds in the middle of its reads (here 30 ms between the
# first input and the second, 22 periods) reads the rest after the device has
# recorded into their half again, eleven times: the rest holds the signal of 22
# buffers later. That is a late host, not a device's fault, however long the hold:
# the run is exact and passes, and the driver reports the overrun. A long delay keeps
# what came back the device's true signal all through the hold.
profile held_reader '[Device1]\nBufferSize=64\nInputLatency=2000\nOutputLatency=1000\n'
asiohost stream "$name" --seconds 2 --buffer 64 --expect-loopback --max-missed any --stall 500:30
if [ $code -ne 0 ] || ! contains "loopback: exact, delay 3128 samples" ||
   ! grep -qE '^  drop-outs: driver [1-9][0-9]* \(.*host overruns [1-9]' "$work/out.txt" ||
   ! contains "result: OK"; then
  fail "stream whose callback is held between two inputs: exit $code, want the loopback exact and the overrun reported"; show
fi

# DSD on the default device, at its own buffer size.
profile default '[Device1]\n'
asiohost stream "$name" --seconds 1 --format dsd --max-missed "$any_missed"
if [ $code -ne 0 ] || ! contains "DSD, 2822400 Hz, buffer 16384" ||
   ! contains "loopback: exact, delay 33280 samples"; then
  fail "stream --format dsd: exit $code, want DSD64 with exact loopback after 33280 bits"; show
fi

# Delays of no whole buffer (nor, in DSD, of whole bytes), part of them unreported:
# the host finds the delay the device has, not the one the driver reports.
profile odd '[Device1]\nBufferSize=64\nInputLatency=37\nOutputLatency=5\nUnreportedDelay=17\n'
asiohost stream "$name" --seconds 1 --buffer 64 --max-missed "$any_missed"
if [ $code -ne 0 ] || ! contains "loopback: exact, delay 187 samples" || ! contains "result: OK"; then
  fail "stream with odd delays: exit $code, want exact loopback after 2 x 64 + 59 samples"; show
fi
asiohost stream "$name" --seconds 1 --format dsd --max-missed "$any_missed"
if [ $code -ne 0 ] || ! contains "loopback: exact, delay 32827 samples"; then
  fail "stream --format dsd with odd delays: exit $code, want exact loopback after 32827 bits"; show
fi

# A device whose clock runs fast or slow against the computer's: the host measures it
# from the driver's timestamps. The wake of the driver's thread on a busy machine
# blurs the figure by a few ppm, so the check is that the measurement tells these
# clocks apart, not how close it comes (the note of the benchmark run gives that).
# A stream in which switches were missed or a reset came measured a virtual device
# whose own clock thread was held up and caught up in a burst, not a clock: it is
# streamed again, a few times at most, and the last one judged.
for ppm in 100 -250; do
  profile "clock$ppm" "[Device1]\nClockPpm=$ppm\n"
  for attempt in 1 2 3; do
    asiohost stream "$name" --seconds 10 --buffer 256 --max-missed "$any_missed"
    contains "resets 0," && contains "missed switches 0 " && break
    echo "note: ClockPpm=$ppm stream missed switches or was reset (attempt $attempt), streaming again" >&2
  done
  measured=$(sed -n 's/^  device clock: [0-9.]* Hz measured, \([-+][0-9.]*\) ppm; timestamps stray [0-9]* µs rms, [0-9]* µs at most$/\1/p' "$work/out.txt")
  if [ $code -ne 0 ] || [ -z "$measured" ] ||
     ! awk -v m="$measured" -v p="$ppm" 'BEGIN { exit !(m - p < 20 && p - m < 20) }'; then
    fail "stream with ClockPpm=$ppm: exit $code, measured \"$measured\" ppm, want within 20 ppm"; show
  fi
done

# A description the virtual device refuses gives no device, and the host is told
# where the file went wrong.
profile typo '[Device1]\nOpenEror=32\n'
asiohost stream "$name" --seconds 1
if [ $code -ne 1 ] ||
   ! one_error_line "init failed: No device: virtual_device.ini: [Device1] OpenEror: unknown key"; then
  fail "stream on a profile file with an unknown key: exit $code, want no device and the key"; show
fi

# A registered DLL whose configuration is gone makes no driver object: said in words.
rm -f "$work/typo/custom.ini"
asiohost info "$name"
if [ $code -ne 1 ] || ! one_error_line "its configuration beside it (custom.ini) is missing"; then
  fail "info on a driver without its custom.ini: exit $code, want 1 and custom.ini named"; show
fi

# Broken entries of the driver list are marked: the DLL the class names is gone, and
# an entry whose class was never registered.
rm -f "$work/typo/movra_asio_virtual.dll"
"$run" reg add "$broken_key" /v CLSID /d '{0D1E2F30-4152-6374-8596-A7B8C9DAEBFC}' /f \
  </dev/null >/dev/null 2>&1 || fail "reg add of a broken entry failed"
asiohost list
if [ $code -ne 0 ] || ! contains "$name [DLL file missing]" ||
   ! contains "$broken_name [class not registered]"; then
  fail "list (exit $code) does not mark the broken entries"; show
fi
asiohost info "$name"
if [ $code -ne 1 ] || ! one_error_line "movra_asio_virtual.dll is missing (reinstall the driver)"; then
  fail "info on a driver whose DLL is gone: exit $code, want 1 and one line"; show
fi
asiohost info "$broken_name"
if [ $code -ne 1 ] || ! one_error_line "is not registered (register its DLL again with regsvr32)"; then
  fail "info on a driver whose class is not registered: exit $code, want 1 and one line"; show
fi
"$run" reg delete "$broken_key" /f </dev/null >/dev/null 2>&1 || fail "reg delete failed"

# A driver that crashes asiohost: one line with the exception and exit 3, never a
# status that a script would take for success.
crashing_dll=$("$run" winepath -w "$build/tests/crashing_driver.dll" </dev/null 2>/dev/null | tr -d '\r')
"$run" reg add "$crashing_class\\InprocServer32" /ve /d "$crashing_dll" /f </dev/null >/dev/null 2>&1 &&
  "$run" reg add "$crashing_class\\InprocServer32" /v ThreadingModel /d Apartment /f \
    </dev/null >/dev/null 2>&1 &&
  "$run" reg add "$crashing_key" /v CLSID /d "${crashing_class#*CLSID\\}" /f </dev/null >/dev/null 2>&1 ||
  fail "reg add of the crashing driver failed"
run_unjudged "$host" info "$crashing_name"
if [ $code -ne 3 ] || ! one_error_line "asiohost: crashed: exception 0xC0000005 at 0x"; then
  fail "info on a driver that crashes its host: exit $code, want 3 and one line"; show
fi
"$run" reg delete "$crashing_key" /f </dev/null >/dev/null 2>&1 || fail "reg delete failed"
"$run" reg delete "$crashing_class" /f </dev/null >/dev/null 2>&1 || fail "reg delete failed"

"$run" regsvr32 /s /u "$dll" </dev/null >/dev/null 2>&1 || fail "regsvr32 /s /u failed"
asiohost list
if [ $code -ne 0 ] || grep -qF -- "$name" "$work/out.txt"; then
  fail "list (exit $code) still shows \"$name\" after unregistering"; show
fi

[ $failures -eq 0 ] || exit 1
echo "asiohost end to end: all checks passed"
