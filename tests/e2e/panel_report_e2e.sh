#!/usr/bin/env bash
# The control panel's report without a window, through the built virtual-device
# program: copies of it beside profile files of their own, each run as a support
# script would run it, judged by the report file's lines and the exit code (0 every
# check passed, 1 one failed, 2 no device, 3 not written).
#   panel_report_e2e.sh BUILD_DIR
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$1
run=$build/wine-run
work=$build/panel-report-e2e
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# The report as text: without its byte order mark and carriage returns.
report_text() { sed '1s/^\xEF\xBB\xBF//' "$1" | tr -d '\r'; }
# Each line of $2 must be found in a line of the report.
report_holds() {
  local file=$1 want
  while IFS= read -r want; do
    [ -z "$want" ] && continue
    if ! report_text "$file" | grep -qF -- "$want"; then
      echo "  report lacks: $want" >&2
      return 1
    fi
  done <<<"$2"
}

id='USB\\VID_1D50&PID_6180\\REPORT1'
second_instance='\n[ASIO1]\nAsioDriverGUID={6A1C3D61-8B0E-4F27-9D44-5C2E7B81A3F6}\nAsioDisplayName=Movra Virtual Device 2\nAsioInstanceNumber=2\n'

# One case a entry: a first line "name|profile|custom.ini change|arguments|exit",
# then the lines the report must hold. The custom.ini change is text appended, or a
# sed expression (s/...) applied to it.
cases=(
  "clean|[Device1]\nInstanceId=$id\nInputs=Mic\nOutputs=Main L, Main R\nSampleRate=96000\nBufferSize=128\nInputLatency=40\nOutputLatency=50\n|||0
Result: every check passed
ASIO instance: 1
Device instance ID: USB\\VID_1D50&PID_6180\\REPORT1
Interface version: 4.13
0: Instance 1, USB\\VID_1D50&PID_6180\\REPORT1, this instance
Stream format: PCM (the device offers PCM, DSD)
Sample rate: 96000 Hz
Buffer size: 128 samples, the one size every host is offered
    Set by BufferSize= (DsdBufferSize= in DSD) of virtual_device.ini beside this program.
PCM rates: 44100, 48000, 88200, 96000, 176400, 192000 Hz
DSD rates: 2822400, 5644800 Hz
Input latency: 168 samples, 1.75 ms (device 40 + buffer 128)
Output latency: 178 samples, 1.85 ms (device 50 + buffer 128)
Input 0: Mic, Int32LSB, in1USB\\VID_1D50&PID_6180\\REPORT1
Output 1: Main R, Int32LSB, out2USB\\VID_1D50&PID_6180\\REPORT1
Trace file: 
  ProTools.exe, ProToolsFirst.exe (always; custom.ini's ReportCompatibleBufferSizesFor names none)
  They are offered 128 samples: the device's buffer size, 128, rounded up to a power of two.
Every check passed.
stream: passed
  no host is streaming"
  "dsd|[Device1]\nStreamFormat=dsd\nSampleRate=5644800\nDsdBufferSize=8192\nPcmRates=\nInputs=DSD In\nOutputs=DSD Out\n|||0
Stream format: DSD (the device offers DSD)
Sample rate: 5644800 Hz
Buffer size: 8192 samples, the one size every host is offered
In DSD they are offered the device's 8192 samples, as every host is.
PCM rates: none
Output 0: DSD Out, DSDInt8MSB1,
stream: passed"
  "float|[Device1]\nSampleFormat=float32\n|s/^ReportCompatibleBufferSizesFor=.*/ReportCompatibleBufferSizesFor=Mixer.exe, Tracker.exe/||0
Input 1: In 2, Float32LSB,
  Mixer.exe, Tracker.exe (custom.ini's ReportCompatibleBufferSizesFor), and always ProTools.exe, ProToolsFirst.exe"
  "fault|[Device1]\nAnswerWord=ASIO_QUERY_LATENCIES:4:48000\n|||1
Result: latencies failed
1 of 6 checks failed: latencies.
latencies: FAILED
settings: passed"
  "two|[Device1]\nInstanceId=$id\n[Device2]\nAsioInstanceNumber=2\nInstanceId=USB\\\\VID_1D50&PID_6180\\\\SECOND\nInputs=Other\n|$second_instance|/instance 2|0
Driver: Movra Virtual Device 2 ({6A1C3D61-8B0E-4F27-9D44-5C2E7B81A3F6})
ASIO instance: 2
Device instance ID: USB\\VID_1D50&PID_6180\\SECOND
Interfaces present: 2
0: Instance 1, USB\\VID_1D50&PID_6180\\REPORT1, another instance
1: Instance 2, USB\\VID_1D50&PID_6180\\SECOND, this instance
Input 0: Other, Int32LSB,"
  "away|[Device1]\nOpenError=32\n|||2
Result: no device is connected
No device is connected to the PC.
interface 0 could not be opened: Windows error 32
ASIO instance: 1
Not run: no device is connected."
  "refused|[Device1]\nNoSuchKey=1\n|||2
Result: no device is connected
No interface of the ASIO interface class
NoSuchKey"
)

for entry in "${cases[@]}"; do
  IFS='|' read -r case profile ini arguments want <<<"${entry%%$'\n'*}"
  lines=${entry#*$'\n'}
  if [[ $ini == s/* ]]; then
    panel_copy "$case" "$profile"
    sed -i "$ini" "$work/$case/custom.ini"
  else
    panel_copy "$case" "$profile" "$ini"
  fi
  # shellcheck disable=SC2086
  run_program "$panel" $arguments /report "$work/$case/report.txt" || continue
  if [ "$code" -ne "$want" ]; then
    fail "$case: exit $code, want $want"; show
    [ -f "$work/$case/report.txt" ] && report_text "$work/$case/report.txt" | sed 's/^/  | /' >&2
    continue
  fi
  if [ ! -f "$work/$case/report.txt" ] || ! report_holds "$work/$case/report.txt" "$lines"; then
    fail "$case: the report is not as the profile describes the device"
    [ -f "$work/$case/report.txt" ] && report_text "$work/$case/report.txt" | sed 's/^/  | /' >&2
  fi
  if [ -e "$work/$case/report.txt.partial" ]; then
    fail "$case: a partial report was left beside the report"
  fi
done

# The Stream section says what the window's group says, of a stream published for the
# instance (1) while the report is written, by a helper that publishes through the
# driver's own publisher.
panel_copy stream '[Device1]\n'
coproc publisher { "$run" "$build/tests/panel_stream_publisher.exe" 1 2>"$work/publisher.err"; }
publisher_pid=$publisher_PID
for command in "prepared Mixer.exe 48000 256 2 2" start "dropout overrun 9100 1" "dropout late 4000 0"; do
  printf '%s\n' "$command" >&"${publisher[1]}"
  if ! IFS= read -r -t 15 answer <&"${publisher[0]}" || [ "${answer%$'\r'}" != "ok ${command%% *}" ]; then
    fail "the publisher did not take \"$command\""
    sed 's/^/  | /' "$work/publisher.err" >&2
  fi
done
run_program "$work/stream/MovraControlPanel.exe" /report "$work/stream/report.txt"
if [ "$code" -ne 0 ] || ! report_holds "$work/stream/report.txt" "Mixer.exe has been streaming for
  48000 Hz, 256 samples (5.3 ms), PCM, 2 inputs, 2 outputs, process
  This run: 2 drop-outs (1 host overrun, 1 late wake), 1 period lost
  Since the host opened the driver: 2 drop-outs (1 host overrun, 1 late wake), 1 period lost
  Last drop-outs, newest first:
s: the streaming thread woke 4.0 ms after the switch was due (period 5.3 ms)
s: the host's callback took 9.1 ms of a 5.3 ms period, 1 period lost" ||
   ! report_text "$work/stream/report.txt" | grep -A1 -x 'Stream' | grep -qx '  Mixer.exe has been streaming for [0-9.]* s'; then
  fail "stream: exit $code, want 0 and the published stream in the report's Stream section"; show
  [ -f "$work/stream/report.txt" ] && report_text "$work/stream/report.txt" | sed 's/^/  | /' >&2
fi
printf 'quit\n' >&"${publisher[1]}"
ends_within 10 "$publisher_pid" || fail "the publisher did not end"

# The file is UTF-8 with its byte order mark and Windows line ends.
if [ "$(head -c 3 "$work/clean/report.txt" | od -An -tx1 | tr -d ' ')" != efbbbf ] ||
   ! head -n 1 "$work/clean/report.txt" | grep -q $'\r$'; then
  fail "clean: the report is not UTF-8 with a byte order mark and CR LF line ends"
fi
# An existing report is replaced whole.
printf 'old report with a much longer text than the new one could ever be %0500d\n' 0 \
  >"$work/clean/again.txt"
run_program "$work/clean/MovraControlPanel.exe" /report "$work/clean/again.txt"
if [ $code -ne 0 ] || grep -q 'old report' "$work/clean/again.txt"; then
  fail "a report over an older one: exit $code, want 0 and none of the old text"; show
  report_text "$work/clean/again.txt" | sed 's/^/  | /' >&2
fi

# Refusals: one line on stderr, exit 3, no report.
instance_takes='/instance takes an ASIO instance number from 1 to 4294967295 (an AsioInstanceNumber of custom.ini)'
refusals=(
  "/report|/report takes the path of the report file"
  "/report $work/clean/x.txt /instance 0|$instance_takes, not \"0\""
  "/report $work/clean/x.txt /instance 7|custom.ini has no ASIO instance with AsioInstanceNumber 7 (it has 1)"
  "/report $work/clean/x.txt /colour blue|unknown argument \"/colour\""
  "/report $work/no-such-folder/x.txt|cannot be written to"
)
for entry in "${refusals[@]}"; do
  arguments=${entry%%|*}
  want=${entry#*|}
  # shellcheck disable=SC2086
  run_program "$work/clean/MovraControlPanel.exe" $arguments || continue
  if [ $code -ne 3 ] || ! grep -q "^MovraControlPanel: .*$(printf '%s' "$want" | sed 's/[][\.*^$/]/\\&/g')" "$work/err" ||
     [ "$(grep -c '^MovraControlPanel: ' "$work/err")" -ne 1 ] || [ -e "$work/clean/x.txt" ]; then
    fail "$arguments: exit $code, want 3 and one line saying \"$want\""; show
  fi
done

# Into a pipe, as a script reads it: the last line is the verdict, ended by LF.
run_piped "$work/clean/MovraControlPanel.exe" /report "$work/clean/piped.txt"
if [ $code -ne 0 ] || grep -q $'\r' "$work/out" ||
   ! tail -n 1 "$work/out" | grep -qx 'MovraControlPanel: report written to .*piped\.txt: every check passed'; then
  fail "/report into a pipe: exit $code, want 0 and the verdict as a line of its own"; show
  od -c "$work/out" | tail -n 3 >&2
fi

# A command-line error of the window's own options, from a script or a terminal: the
# line and the usage on stderr, as for /report, and no message box that nobody could
# answer. /help answers on stdout.
usage='usage: MovraControlPanel.exe [/instance N] [/report FILE] | /help'
piped=(
  "/bogus|unknown argument \"/bogus\""
  "/instance x|$instance_takes, not \"x\""
  "/instance|$instance_takes; none was given"
  "/help /instance 1|/help takes no other argument"
)
for entry in "${piped[@]}"; do
  arguments=${entry%%|*}
  # shellcheck disable=SC2086
  run_piped "$work/clean/MovraControlPanel.exe" $arguments || continue
  if [ $code -ne 3 ] || [ -s "$work/out" ] || grep -q $'\r' "$work/err" ||
     [ "$(cat "$work/err")" != "MovraControlPanel: ${entry#*|}"$'\n'"$usage" ]; then
    fail "$arguments in a pipe: exit $code, want 3 and on stderr the line \"${entry#*|}\" and the usage"; show
  fi
done
for help in /help /?; do
  run_piped "$work/clean/MovraControlPanel.exe" "$help" || continue
  if [ $code -ne 0 ] || [ -s "$work/err" ] || [ "$(head -n 1 "$work/out")" != "$usage" ] ||
     ! grep -q '^  /report FILE   no window: the report goes to FILE' "$work/out"; then
    fail "$help: exit $code, want 0 and the usage and options on stdout"; show
  fi
done

[ $failures -eq 0 ] || exit 1
echo "control panel report end to end: all checks passed"
