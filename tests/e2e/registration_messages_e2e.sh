#!/usr/bin/env bash
# What regsvr32 shows when the driver cannot register, at a desktop a user could
# answer: an Xvfb server of the script's own and a Wine desktop on it, and a copy of
# the virtual-device DLL whose custom.ini has no instance. regsvr32 /s (and -S, and
# /u /s) ends at once with a failure code and without a message box, as a silent
# install needs: a box there would wait for a click nobody gives. regsvr32 run by
# hand shows the driver's box with the reason, titled as registration titles it,
# and ends with the failure once it is answered.
#   registration_messages_e2e.sh BUILD_DIR
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$1
run=$build/wine-run
work=$build/registration-messages-e2e
probe_exe=$build/tests/panel_probe.exe
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
for tool in Xvfb xwininfo; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
if [ ! -f "$probe_exe" ] || [ ! -f "$build/virtual/movra_asio_virtual.dll" ]; then
  echo "FAIL: $probe_exe or the virtual DLL is missing" >&2
  exit 1
fi

regsvr32_pid=
cleanup() {
  if [ -n "$regsvr32_pid" ] && kill -0 "$regsvr32_pid" 2>/dev/null; then
    kill -KILL "$regsvr32_pid" 2>/dev/null
    wait "$regsvr32_pid" 2>/dev/null
  fi
  stop_xvfb
  forget_desktop
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work/broken"
cp "$build/virtual/movra_asio_virtual.dll" "$work/broken/"
printf '[DriverInterface]\r\nInterfaceGUID=broken\r\n' >"$work/broken/custom.ini"
dll=$work/broken/movra_asio_virtual.dll

start_xvfb || exit 1
# regsvr32 started by its path runs as itself (not through start.exe), so it opens
# its windows in this desktop, which draws on the display.
own_desktop MovraRegistration$$ regsvr32.exe panel_probe.exe
regsvr32='C:\windows\system32\regsvr32.exe'

# regsvr32 ARGS... in the background, with the display: sets $regsvr32_pid.
start_regsvr32() {
  DISPLAY=$display "$run" "$regsvr32" "$@" "$dll" </dev/null >"$work/regsvr32.out" 2>&1 &
  regsvr32_pid=$!
}
probe() { DISPLAY=$display run_program "$probe_exe" "$@" && [ "$code" -eq 0 ]; }

for case in "/s|Register ASIO Driver" "-S|Register ASIO Driver" "/u /s|Unregister ASIO Driver"; do
  switches=${case%%|*}
  title=${case#*|}
  # shellcheck disable=SC2086
  start_regsvr32 $switches
  for _ in $(seq 200); do
    kill -0 "$regsvr32_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$regsvr32_pid" 2>/dev/null; then
    fail "regsvr32 $switches with a broken custom.ini still ran after 20 s"
    probe dump "$title" && sed 's/^/  | a message box waits: /' "$work/out.txt" >&2
  fi
  ends_within 10 "$regsvr32_pid"
  regsvr32_pid=
  [ "$code" -ne 0 ] || fail "regsvr32 $switches with a broken custom.ini: exit 0, want a failure"
done

for case in "|Register ASIO Driver" "/u|Unregister ASIO Driver"; do
  switches=${case%%|*}
  title=${case#*|}
  # shellcheck disable=SC2086
  start_regsvr32 $switches
  if probe find "$title" 15000; then
    probe dump "$title" && cp "$work/out.txt" "$work/dump.txt"
    grep -qF 'Invalid configuration settings. Check custom.ini !' "$work/dump.txt" ||
      { fail "the box \"$title\" does not say why"; sed 's/^/  | /' "$work/dump.txt" >&2; }
    DISPLAY=$display xwininfo -root -tree | grep -qF "\"$title\": (" ||
      fail "the box \"$title\" is not on the display"
    probe click "$title" 1
    probe gone "$title" 10000 || fail "OK did not close the box \"$title\""
  else
    fail "regsvr32 $switches by hand with a broken custom.ini showed no box \"$title\""
  fi
  ends_within 20 "$regsvr32_pid" || fail "regsvr32 $switches still ran after its box was answered"
  regsvr32_pid=
  [ "$code" -ne 0 ] || fail "regsvr32 $switches with a broken custom.ini: exit 0, want a failure"
done

[ $failures -eq 0 ] || exit 1
echo "registration messages end to end: all checks passed"
