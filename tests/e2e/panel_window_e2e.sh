#!/usr/bin/env bash
# The control panel in a real window system, as a user meets it: an Xvfb server of
# its own, the virtual-device panel started beside profile files, its window found
# and its controls read and pressed from another Win32 program in the same prefix
# (panel_probe): the device, rate, buffer size and channels the profile sets, the
# check's rows, the trace settings changed through the window, the keyboard (Tab,
# Esc), Close; a device that cannot be opened shows the message in place of its
# state; a command-line error with nowhere else to go shows a message box; the
# Stream group follows a host's stream, published for the panel's instance as the
# driver publishes it, within a second of each change, and so does a real asiohost
# stream through a device that skips signals. A screenshot of the window
# goes to BUILD_DIR/tests/control-panel.png (and of the others beside it).
#   panel_window_e2e.sh BUILD_DIR
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$1
run=$build/wine-run
work=$build/panel-window-e2e
probe_exe=$build/tests/panel_probe.exe
shots=$build/tests
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
title=$(sed -n 's/^AsioDisplayName=//p' "$build/virtual/custom.ini" | tr -d '\r')
for tool in Xvfb xwininfo import identify; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

# The driver's trace settings in this prefix, which the window changes.
trace_key='Software\Zarnek\Debug\movra_asio_virtual.dll\default'
forget_trace() {
  "$run" reg delete "HKLM\\$trace_key" /f </dev/null >/dev/null 2>&1
  "$run" reg delete "HKCU\\$trace_key" /f </dev/null >/dev/null 2>&1
}

panel_pid=
publisher_pid=
stream_pid=
registered=
cleanup() {
  for pid in "$publisher_pid" "$stream_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
  [ -n "$registered" ] && "$run" regsvr32 /s /u "$registered" </dev/null >/dev/null 2>&1
  if [ -n "$panel_pid" ] && kill -0 "$panel_pid" 2>/dev/null; then
    kill -KILL "$panel_pid" 2>/dev/null
    wait "$panel_pid" 2>/dev/null
  fi
  stop_xvfb
  forget_trace
  forget_desktop
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"
forget_trace

start_xvfb || exit 1

# The panel runs as a copy of its own name, so that no other program of the prefix
# joins the desktop of its own that it shares with the probe.
window_exe=panel_window_test.exe
own_desktop MovraPanelTest$$ "$window_exe" panel_probe.exe

# Only the programs run here see the display.
probe() {
  DISPLAY=$display run_program "$probe_exe" "$@" || return 1
  [ "$code" -eq 0 ] && return 0
  show
  return 1
}
dump() { probe dump "$1" && cp "$work/out.txt" "$work/dump.txt"; }
# The dump holds each line of $1 (one a line) as a line of its own.
dump_holds() {
  local want ok=0
  while IFS= read -r want; do
    [ -z "$want" ] && continue
    grep -qxF -- "$want" "$work/dump.txt" || { echo "  window lacks: $want" >&2; ok=1; }
  done <<<"$1"
  [ $ok -eq 0 ] || sed 's/^/  | /' "$work/dump.txt" >&2
  return $ok
}

# start_panel FOLDER TITLE [ARGS...]: the copy's panel, up and showing its window.
start_panel() {
  local folder=$1 want=$2
  shift 2
  mv "$work/$folder/MovraControlPanel.exe" "$work/$folder/$window_exe"
  DISPLAY=$display WINEDEBUG=err+all,fixme-all "$run" "$work/$folder/$window_exe" "$@" </dev/null \
    >"$work/$folder/panel.out" 2>&1 &
  panel_pid=$!
  probe find "$want" 30000 && return 0
  if kill -0 "$panel_pid" 2>/dev/null; then
    echo "  the panel runs, without its window" >&2
  else
    wait "$panel_pid"
    echo "  the panel ended with exit $?" >&2
    panel_pid=
  fi
  sed 's/^/  | /' "$work/$folder/panel.out" >&2
  echo "  the display's windows:" >&2
  DISPLAY=$display xwininfo -root -tree 2>&1 | grep -v '(has no name)' | sed 's/^/  | /' >&2
  return 1
}
# The panel's process ends by itself within ten seconds, with exit 0.
panel_ends() {
  ends_within 10 "$panel_pid" || fail "$1: the panel still runs 10 s after its window was closed"
  panel_pid=
  [ $code -eq 0 ] || fail "$1: the panel ended with exit $code"
}
# screenshot TITLE FILE [MIN_WIDTH]: the window of that title, at least MIN_WIDTH
# (400) pixels wide, saved.
screenshot() {
  local window
  window=$(DISPLAY=$display xwininfo -root -tree | grep -F "\"$1\": (" | awk '{print $1}' | head -n 1)
  if [ -z "$window" ] || ! DISPLAY=$display import -window "$window" "$2" 2>"$work/import.err" ||
     [ "$(identify -format '%w' "$2" 2>/dev/null || echo 0)" -lt "${3:-400}" ]; then
    fail "no screenshot of \"$1\" in $2"
    cat "$work/import.err" >&2
  fi
}

# A device whose names, rate, buffer size and latencies are its own.
panel_copy named '[Device1]\nInstanceId=USB\\VID_1D50&PID_6180\\WINDOW7\nInputs=Mic L, Mic R, Line\nOutputs=Main L, Main R\nSampleRate=96000\nBufferSize=128\nInputLatency=40\nOutputLatency=50\n'
if start_panel named "$title"; then
  dump "$title"
  dump_holds '1002 Edit: 1
1004 Edit: USB\VID_1D50&PID_6180\WINDOW7
1006 Edit: 4.13
1008 row 0: 0 | 1 | USB\VID_1D50&PID_6180\WINDOW7 | this instance
1012 Edit: PCM (the device offers PCM, DSD)
1014 Edit: 96000 Hz
1016 Edit: 128 samples, the one size every host is offered
1025 Static: Set by BufferSize= (DsdBufferSize= in DSD) of virtual_device.ini beside this program.
1022 Edit: 168 samples, 1.75 ms (device 40 + buffer 128)
1024 Edit: 178 samples, 1.85 ms (device 50 + buffer 128)
1041 row 0: Input 0 | Mic L | Int32LSB | in1USB\VID_1D50&PID_6180\WINDOW7
1041 row 1: Input 1 | Mic R | Int32LSB | in2USB\VID_1D50&PID_6180\WINDOW7
1041 row 2: Input 2 | Line | Int32LSB | in3USB\VID_1D50&PID_6180\WINDOW7
1041 row 3: Output 0 | Main L | Int32LSB | out1USB\VID_1D50&PID_6180\WINDOW7
1041 row 4: Output 1 | Main R | Int32LSB | out2USB\VID_1D50&PID_6180\WINDOW7
1030 Static hidden: 
1051 Button unchecked: &Write the trace file (from the driver'"'"'s next load)
1053 row 0 [x]: Error
1053 row 3 [ ]: Extended Info
1061 Static: Not run yet. Check device runs it, with a short stream.
1071 Edit: ProTools.exe, ProToolsFirst.exe (always; custom.ini'"'"'s ReportCompatibleBufferSizesFor names none)
1072 Edit: They are offered 128 samples: the device'"'"'s buffer size, 128, rounded up to a power of two.' ||
    fail "the window does not show the profile's device"
  # The About line: the version the panel's own file carries, and its architecture.
  bits=32
  grep -qx 'export WINEARCH=win64' "$run" && bits=64
  version=$(x86_64-w64-mingw32-windres -i "$build/virtual/MovraControlPanel.exe" -O rc 2>/dev/null |
    tr -d '\r' | sed -n 's/^ *VALUE "FileVersion", "\([^"]*\)"$/\1/p')
  dump_holds "1083 Static: Movra ASIO driver version $version, $bits-bit" ||
    fail "the window does not show the driver's version ($version, $bits-bit)"

  # The keyboard: the focus starts on Check device and Tab walks the buttons.
  probe focus "$title" && contains "focus 1080" || fail "the focus does not start on Check device"
  probe key "$title" 0x09 && probe focus "$title" && contains "focus 1081" ||
    fail "Tab from Check device does not reach Save report"
  probe key "$title" 0x10009 >/dev/null 2>&1 || true

  probe click "$title" 1080
  if probe wait "$title" 1061 "Static: Every check passed." 30000; then
    dump "$title"
    dump_holds '1062 row 0: identity | passed | 
1062 row 5: stream | passed | 
1080 Button: &Check device' || fail "the check's rows are not one passed row per check"
    grep -q '^1062 row 6' "$work/dump.txt" && fail "more than six check rows"
  else
    fail "Check device did not end with every check passed"
  fi
  screenshot "$title" "$shots/control-panel.png"

  # The trace file on and a level off, through the window, land in the driver's key.
  probe click "$title" 1051
  probe wait "$title" 1051 "Button checked:" 10000 || fail "the trace check box did not stay ticked"
  "$run" reg query "HKLM\\$trace_key" /v TraceFileEnable </dev/null >"$work/reg.txt" 2>&1
  grep -q '0x1' "$work/reg.txt" || fail "ticking the trace check box did not set TraceFileEnable"
  probe check "$title" 1053 2 off
  probe wait "$title" 1053 "1053 row 2 [ ]: Info" 10000 || fail "the Info level did not stay off"
  "$run" reg query "HKLM\\$trace_key" /v "02: Info" </dev/null >"$work/reg.txt" 2>&1
  grep -q '0x0' "$work/reg.txt" || fail "clearing the Info level did not clear it in the key"
  "$run" reg query "HKLM\\$trace_key" /v "00: Error" </dev/null >"$work/reg.txt" 2>&1
  grep -q '0x1' "$work/reg.txt" || fail "clearing the Info level cleared Error too"

  # Esc closes the window, and the program ends.
  probe key "$title" 0x1B
  probe gone "$title" 10000 || fail "Esc did not close the window"
  panel_ends "named device"
else
  fail "the panel's window did not come up"
  show
fi

# The Stream group, while a helper publishes a host's stream for the panel's instance
# (1) through the driver's own publisher, a record per command. Each change shows
# within a second: the window reads the stream on its timer, not only on Refresh.
publish() {
  local answer
  printf '%s\n' "$1" >&"${publisher[1]}"
  if ! IFS= read -r -t 15 answer <&"${publisher[0]}"; then
    fail "the publisher did not answer \"$1\""
    sed 's/^/  | /' "$work/publisher.err" >&2
    return 1
  fi
  answer=${answer%$'\r'}
  [ "$answer" = "ok ${1%% *}" ] || { fail "the publisher answered \"$answer\" to \"$1\""; return 1; }
}
# shows TEXT: the group shows TEXT within a second of the record being written.
shows() { probe wait "$title" 1091 "$1" 1000; }
shows_only() { probe waitline "$title" 1091 "1091 Edit: $1" 1000; }
forget_trace
panel_copy stream '[Device1]\n'
coproc publisher { "$run" "$build/tests/panel_stream_publisher.exe" 1 2>"$work/publisher.err"; }
publisher_pid=$publisher_PID
if start_panel stream "$title"; then
  shows_only "no host is streaming" || fail "the group does not say that no host streams"
  publish "prepared Mixer.exe 48000 256 2 2" && shows "Mixer.exe has buffers, not running" ||
    fail "the group does not show a host's buffers"
  publish start && shows "Mixer.exe has been streaming for " || fail "the group does not show the run"
  dropouts=(
    "overrun 9100 1|the host's callback took 9.1 ms of a 5.3 ms period, 1 period lost"
    "missed 10700 1|the device did not signal 1 period (the switches came 10.7 ms apart, period 5.3 ms)"
    "late 4000 0|the streaming thread woke 4.0 ms after the switch was due (period 5.3 ms)"
  )
  for entry in "${dropouts[@]}"; do
    publish "dropout ${entry%%|*}" && shows "${entry#*|}" ||
      fail "a new drop-out (${entry%%|*}) did not show within a second"
  done
  shows 'This run: 3 drop-outs (1 missed switch, 1 host overrun, 1 late wake), 2 periods lost\nSince the host opened the driver: 3 drop-outs' ||
    fail "the group does not count the run's drop-outs by cause"
  dump "$title"
  grep -q '^1091 Edit: Mixer.exe has been streaming for [0-9.]* s\\n48000 Hz, 256 samples (5.3 ms), PCM, 2 inputs, 2 outputs, process [0-9]*\\nThis run: .*\\nLast drop-outs, newest first:\\n    [0-9.]* s: the streaming thread woke .*\\n    [0-9.]* s: the device did not signal .*\\n    [0-9.]* s: the host.s callback took [^\\]*$' \
    "$work/dump.txt" || { fail "the group's lines are not the stream's, newest drop-out first"; grep '^1091' "$work/dump.txt" >&2; }
  probe layout "$title" || fail "the window's controls overlap, or reach outside it"
  screenshot "$title" "$shots/control-panel-stream.png"
  publish stop && shows "Mixer.exe has buffers, not running; its last run lasted " ||
    fail "the group does not show the run's end"
  publish dispose && shows_only "no host is streaming" || fail "the group still shows a host that disposed"
  probe click "$title" 2
  probe gone "$title" 10000 || fail "Close did not close the window with the stream group"
  panel_ends "stream"
else
  fail "the panel's window for the stream did not come up"
fi
publish quit
ends_within 10 "$publisher_pid" || fail "the publisher did not end"
publisher_pid=

# The same from a real host: asiohost streams through a registered copy of the DLL
# whose device leaves every 100th switch unsignalled, and the panel of the same
# instance shows the host, its stream and the device's missed switches, each within a
# second of the driver publishing it.
dll=$build/virtual/movra_asio_virtual.dll
profile host_stream '[Device1]\nSkipSwitches=100:100\n'
panel_copy host_panel '[Device1]\nSkipSwitches=100:100\n'
"$run" "$build/tools/asiohost.exe" stream "$title" --seconds 12 --buffer 256 </dev/null \
  >"$work/host_stream.out" 2>&1 &
stream_pid=$!
if start_panel host_panel "$title"; then
  probe wait "$title" 1091 "asiohost.exe has been streaming for " 10000 ||
    fail "the group does not show asiohost's stream"
  shows "48000 Hz, 256 samples (5.3 ms), PCM, 2 inputs, 2 outputs, process " ||
    fail "the group does not show the stream's settings"
  probe wait "$title" 1091 "s: the device did not signal 1 period (the switches came " 3000 ||
    fail "the group does not show the device's missed switch"
  dump "$title"
  grep -q '^1091 Edit: asiohost.exe has been streaming for [0-9.]* s\\n.*\\nThis run: [0-9]* drop-outs\? ([0-9]* missed switch' \
    "$work/dump.txt" || { fail "the group does not count the host's missed switches"; grep '^1091' "$work/dump.txt" >&2; }
  screenshot "$title" "$shots/control-panel-host-stream.png"
  probe click "$title" 2
  probe gone "$title" 10000 || fail "Close did not close the window with asiohost's stream"
  panel_ends "host_panel"
else
  fail "the panel's window for asiohost's stream did not come up"
fi
ends_within 30 "$stream_pid" || fail "asiohost's stream did not end"
stream_pid=
grep -q '^  drop-outs: driver [1-9][0-9]* (missed switches [1-9]' "$work/host_stream.out" ||
  { fail "asiohost did not report the driver's missed switches"; sed 's/^/  | /' "$work/host_stream.out" >&2; }
"$run" regsvr32 /s /u "$registered" </dev/null >/dev/null 2>&1
registered=

# A device that answers one request wrongly: its check fails, on one row. Save
# report runs the check first, as it has not run yet, and writes what it found.
panel_copy fault '[Device1]\nAnswerWord=ASIO_QUERY_LATENCIES:4:48000\n'
if start_panel fault "$title"; then
  probe click "$title" 1081
  # The system's file dialog: its file name box (1148) and its Save button (IDOK).
  if probe find "Save report" 15000; then
    probe type "Save report" 1148 'C:\panel-window-report.txt'
    probe click "Save report" 1
    probe gone "Save report" 10000 || fail "the file dialog did not close on Save"
  else
    fail "Save report did not open the file dialog"
  fi
  probe wait "$title" 1061 "1 of 6 checks failed: latencies." 30000 || fail "the faulty device's check"
  probe wait "$title" 1061 'Report saved to C:\panel-window-report.txt.' 5000 ||
    fail "the window does not say where the report went"
  report=$build/wineprefix/drive_c/panel-window-report.txt
  if ! tr -d '\r' <"$report" 2>/dev/null | grep -qx 'Result: latencies failed'; then
    fail "the saved report does not hold the check's result"
  fi
  rm -f "$report"
  probe wait "$title" 1062 "latencies | FAILED | IoctlAsioQueryLatencies: output latency" 5000 ||
    fail "the failed check's row does not name the request and field"
  probe click "$title" 2
  probe gone "$title" 10000 || fail "Close did not close the window"
  panel_ends "faulty device"
else
  fail "the panel's window for the faulty device did not come up"
fi

# A device that cannot be opened: the message stands where its state would.
panel_copy away '[Device1]\nOpenError=32\n'
if start_panel away "$title"; then
  dump "$title"
  dump_holds '1014 Edit hidden: —
1041 SysListView32 hidden: 
1025 Static hidden: Set by BufferSize= (DsdBufferSize= in DSD) of virtual_device.ini beside this program.
1080 Button disabled: &Check device' || fail "the window shows a device that is away"
  grep -qx '1008 row 0: 0 | — | — | cannot be opened: Windows error 32 (.*)' "$work/dump.txt" ||
    fail "the list of interfaces does not say why the device cannot be opened"
  grep -qx '1029 Static: No device is connected to the PC.' "$work/dump.txt" &&
    grep -q '^1030 Static: .*Windows error 32.*Connect the device, then press Refresh\.$' \
      "$work/dump.txt" || fail "the message does not say that no device is connected and why"
  screenshot "$title" "$shots/control-panel-no-device.png"
  probe click "$title" 2
  probe gone "$title" 10000 || fail "Close did not close the window without a device"
  panel_ends "no device"
else
  fail "the panel's window without a device did not come up"
fi

# Several devices: the instance asked for, and the list of both.
panel_copy two '[Device1]\n[Device2]\nAsioInstanceNumber=2\nInstanceId=USB\\VID_1D50&PID_6180\\SECOND\n' \
  '\n[ASIO1]\nAsioDriverGUID={6A1C3D61-8B0E-4F27-9D44-5C2E7B81A3F6}\nAsioDisplayName=Movra Virtual Device 2\nAsioInstanceNumber=2\n'
if start_panel two "Movra Virtual Device 2" /instance 2; then
  dump "Movra Virtual Device 2"
  dump_holds '1002 Edit: 2
1004 Edit: USB\VID_1D50&PID_6180\SECOND
1008 row 0: 0 | 1 | USB\VID_1D50&PID_6180\MV0001 | another instance
1008 row 1: 1 | 2 | USB\VID_1D50&PID_6180\SECOND | this instance' ||
    fail "the window of instance 2 does not show its device among both"
  # Closed while the check streams: the window waits for the check to undo what it
  # set up, says so, and goes.
  probe click "Movra Virtual Device 2" 1080
  probe click "Movra Virtual Device 2" 2
  probe gone "Movra Virtual Device 2" 15000 || fail "Close during the check did not close the window"
  panel_ends "instance 2, closed during its check"
else
  fail "the panel's window for instance 2 did not come up"
fi

# Started as Explorer or a host's button starts it, with no standard handles and no
# console: a command-line error has only a message box to tell it.
panel_copy box '[Device1]\n'
mv "$work/box/MovraControlPanel.exe" "$work/box/$window_exe"
if probe start "$work/box/$window_exe" /instance x && probe find "Movra Control Panel" 15000; then
  dump "Movra Control Panel"
  grep -q '/instance takes an ASIO instance number from 1 to 4294967295 (an AsioInstanceNumber of custom.ini), not "x".*usage: MovraControlPanel.exe \[/instance N\] \[/report FILE\] | /help' \
    "$work/dump.txt" || { fail "the message box does not say what /instance takes"; sed 's/^/  | /' "$work/dump.txt" >&2; }
  screenshot "Movra Control Panel" "$shots/control-panel-refusal.png" 200
  probe click "Movra Control Panel" 1
  probe gone "Movra Control Panel" 10000 || fail "OK did not close the message box"
else
  fail "a command-line error without standard handles showed no message box"
fi

[ $failures -eq 0 ] || exit 1
echo "control panel window end to end: all checks passed"
