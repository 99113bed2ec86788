#!/usr/bin/env bash
# The x64 and x86 virtual-device DLLs registered side by side in one 64-bit Windows
# installation, each with its own architecture's regsvr32: a 64-bit host finds and
# streams the x64 driver, a 32-bit host the x86 one; both trace into their one file
# at once; unregistering one leaves the other registered and working; after both
# nothing of either is left.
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

trace_key='Software\Zarnek\Debug\movra_asio_virtual.dll\default'
# Both registry views keep a trace settings key of their own, and the current user's
# is shared: all deleted, so that the trace is off again for whatever comes next.
forget_trace() {
  local bits
  for bits in 64 32; do
    "$run" "${reg[$bits]}" delete "HKLM\\$trace_key" /f </dev/null >/dev/null 2>&1
  done
  "$run" reg delete "HKCU\\$trace_key" /f </dev/null >/dev/null 2>&1
  return 0
}
cleanup() {
  forget_trace
  [ -n "${trace_file:-}" ] && rm -f "$trace_file" "$trace_file.bak"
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

# Both drivers trace into their one file at once, a 32-bit and a 64-bit host
# streaming side by side with every level on and the file not appended to (so each
# load's open would start the file anew). The file keeps both hosts' lines whole,
# none lost; the 32-bit load joins the file the 64-bit host is writing instead of
# moving it aside; each writer's first line names its architecture, process, host
# program and version, and every line its writer; trace show tells them apart.
forget_trace
for bits in 64 32; do
  asiohost "$bits" trace "$name" on --level all
  [ $code -eq 0 ] || { fail "the $bits-bit host's trace on: exit $code"; show; }
done
asiohost 64 trace "$name" show --lines 0
trace_file=$("$run" winepath -u "$(sed -n 's/^file: \(.*\) (.*)$/\1/p' "$work/out.txt")" 2>/dev/null | tr -d '\r')
version=$(asiohost 64 --version; sed -n 's/^asiohost version \([0-9]*\) .*/\1/p' "$work/out.txt")
if [ -z "$trace_file" ] || [ -z "$version" ]; then
  fail "no trace file path or version from asiohost (\"$trace_file\", \"$version\")"; show
fi
rm -f "$trace_file" "$trace_file.bak"
"$run" "${host[64]}" stream "$name" --seconds 6 --buffer 256 --max-missed "$any_missed" \
  </dev/null >"$work/stream64.out" 2>"$work/stream64.err" &
pid64=$!
for _ in $(seq 150); do
  grep -qa 'DoBufferSwitch\[' "$trace_file" 2>/dev/null && break
  sleep 0.1
done
grep -qa 'DoBufferSwitch\[' "$trace_file" 2>/dev/null || fail "the 64-bit host traced no buffer switch in 15 s"
"$run" "${host[32]}" stream "$name" --seconds 3 --buffer 256 --max-missed "$any_missed" \
  </dev/null >"$work/stream32.out" 2>"$work/stream32.err" &
pid32=$!
for bits in 64 32; do
  pid_var=pid$bits
  ends_within 60 "${!pid_var}" || fail "the $bits-bit traced stream did not end"
  if [ $code -ne 0 ] || ! tr -d '\r' <"$work/stream$bits.out" | grep -qx 'result: OK'; then
    fail "the $bits-bit traced stream: exit $code"; sed 's/^/  | /' "$work/stream$bits.out" "$work/stream$bits.err" >&2
  fi
done
[ -e "$trace_file.bak" ] && fail "a load moved the trace file another host was writing to $trace_file.bak"
# Every line whole: the module's prefix, its writer, its thread, CR LF. Per writer:
# its first line names it, and its buffer switches open and close in turn, as they
# do when none of its lines is lost.
awk -v version="$version" '
  { lines++ }
  !/\r$/ { bad("no CR LF at its end"); next }
  { sub(/\r$/, "") }
  !/^movra_asio_virtual: \[x(86|64) [0-9]+\] \([0-9]+\) / { bad("not a whole line"); next }
  {
    tag = substr($0, index($0, "[") + 1, index($0, "]") - index($0, "[") - 1)
    split(tag, part, " ")
    if (!(tag in first)) {
      first[tag] = 1; writers++
      arch[part[1]]++
      want = "*** trace file opened: " part[1] " driver, version " version ", process " part[2] ", host asiohost.exe ***"
      if (index($0, want) == 0) bad("the first line of " tag " does not name it: want \"" want "\"")
    }
    if (index($0, "AsioDriver::DoBufferSwitch[")) {
      if (open[tag]) bad("a switch of " tag " began before its last one ended")
      open[tag] = 1; switches[tag]++
      if (last != "" && last != tag) turns++
      last = tag
    } else if (index($0, "AsioDriver::DoBufferSwitch]")) {
      if (!open[tag]) bad("a switch of " tag " ended without beginning")
      open[tag] = 0
    }
  }
  function bad(why) { if (errors++ < 5) printf "line %d: %s: %s\n", NR, why, substr($0, 1, 160) }
  END {
    if (writers != 2 || arch["x64"] != 1 || arch["x86"] != 1) printf "writers: %d (want one x64 and one x86)\n", writers
    for (tag in switches) if (switches[tag] < 100) printf "%s: only %d switches traced\n", tag, switches[tag]
    if (turns < 2) printf "the two hosts did not trace their switches at the same time\n"
    if (errors) printf "%d lines of %d are not whole or out of turn\n", errors, lines
  }' "$trace_file" >"$work/trace-check.txt"
if [ -s "$work/trace-check.txt" ]; then
  fail "the shared trace file: $(head -n 1 "$work/trace-check.txt")"
  sed 's/^/  | /' "$work/trace-check.txt" >&2
fi
# trace show of either host: whose settings it shows, and which writer each line shown
# is, with its host program and version.
writer64=$(grep -ao '\[x64 [0-9]*\]' "$trace_file" | head -n 1)
writer32=$(grep -ao '\[x86 [0-9]*\]' "$trace_file" | head -n 1)
for bits in 64 32; do
  arch=$([ "$bits" = 64 ] && echo x64 || echo x86)
  asiohost "$bits" trace "$name" show --lines 100000
  if [ $code -ne 0 ] || ! contains "settings: HKEY_LOCAL_MACHINE\\$trace_key ($arch driver)" ||
     ! contains "  $writer64 asiohost.exe, version $version" ||
     ! contains "  $writer32 asiohost.exe, version $version" ||
     ! grep -q "^  movra_asio_virtual: \\$writer64 (.*DoBufferSwitch" "$work/out.txt" ||
     ! grep -q "^  movra_asio_virtual: \\$writer32 (.*DoBufferSwitch" "$work/out.txt"; then
    fail "the $bits-bit host's trace show does not tell the two writers apart"; show
  fi
done
forget_trace
rm -f "$trace_file" "$trace_file.bak"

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
