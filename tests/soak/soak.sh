#!/usr/bin/env bash
# The soak of one build tree, in its own Wine prefix (whose server must be up): a
# copy of the virtual-device DLL for a device at 64 samples, registered by regsvr32;
# com_cycle_soak creates, streams and releases it through COM again and again with
# the process's handles, committed memory, heap bytes in use and threads checked
# flat; then asiohost streams through it (64 samples at 48 kHz unless told), which
# must end with no position error, no bad buffer index and the loopback exact.
# Missed switches are counted, not judged: they measure the machine's timing, which
# is for the benchmarks. With --bare the bare thread of the benchmark (no driver)
# streams beside it, through the same seconds at the same period on a device of the
# same channels, so that the stream's missed switches can be read against what the
# machine costs any host meanwhile.
#   soak.sh BUILD_DIR [--cycles N] [--every K] [--stream-seconds S] [--rate HZ] [--buffer N]
#                     [--bare]
set -uo pipefail

usage() {
  echo "usage: $0 BUILD_DIR [--cycles N] [--every K] [--stream-seconds S] [--rate HZ] [--buffer N] [--bare]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
build=$1
shift
cycles=10000
every=1000
seconds=600
rate=48000
buffer=64
bare=0
while [ $# -gt 0 ]; do
  if [ "$1" = --bare ]; then
    bare=1
    shift
    continue
  fi
  [ $# -ge 2 ] && [[ $2 =~ ^[1-9][0-9]*$ ]] || usage
  case $1 in
    --cycles) cycles=$2 ;;
    --every) every=$2 ;;
    --stream-seconds) seconds=$2 ;;
    --rate) rate=$2 ;;
    --buffer) buffer=$2 ;;
    *) usage ;;
  esac
  shift 2
done

run=$build/wine-run
# A soak that cannot start: the reason, and the soak's last line.
give_up() {
  echo "FAIL: $1" >&2
  echo "soak: FAILED (could not start)"
  exit 1
}
soak=$build/tests/com_cycle_soak.exe
host=$build/tools/asiohost.exe
bench=$build/bench/stream_bench.exe
dll=$build/virtual/movra_asio_virtual.dll
work=$build/soak-run
copy=$work/movra_asio_virtual.dll
name=$(sed -n 's/^AsioDisplayName=//p' "$build/virtual/custom.ini" 2>/dev/null | tr -d '\r')
if [ -z "$name" ] || [ ! -f "$dll" ] || [ ! -f "$soak" ] || [ ! -f "$host" ]; then
  give_up "no display name in custom.ini, or the DLL, com_cycle_soak.exe or asiohost.exe missing"
fi
if [ $bare -eq 1 ] && [ ! -f "$bench" ]; then
  give_up "--bare without bench/stream_bench.exe"
fi

cleanup() {
  "$run" regsvr32 /s /u "$copy" </dev/null >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"

source "$(dirname "${BASH_SOURCE[0]}")/../e2e/e2e_lib.sh"

# The default device asks for 256 samples; this one for the soak's size (64, the size
# a low-latency host runs at, unless told), at its rate, with a minimum that allows
# it (8 at 48 kHz: 32 at 192 kHz, a 167 us period). Eight channels a direction give
# each cycle more of the driver's per-channel work, and fill the virtual device's
# bounded request log within the first hundred cycles, so that it has stopped growing
# before the counts are taken.
cp "$dll" "$build/virtual/custom.ini" "$work/"
inputs="In 1, In 2, In 3, In 4, In 5, In 6, In 7, In 8"
printf '[Device1]\r\nSampleRate=%s\r\nBufferSize=%s\r\nMinBufferSizeAt48k=8\r\nInputs=%s\r\nOutputs=%s\r\n' \
  "$rate" "$buffer" "$inputs" "${inputs//In/Out}" >"$work/virtual_device.ini"
if ! "$run" regsvr32 /s "$copy" </dev/null >/dev/null 2>&1; then
  give_up "regsvr32 /s of the soak's copy of the DLL failed"
fi

# The cycles print their counts as they go.
"$run" "$soak" "$name" --cycles "$cycles" --every "$every" </dev/null 2>"$work/cycles.err" |
  tr -d '\r' | tee "$work/cycles.txt"
cycles_code=${PIPESTATUS[0]}
last=$(sed '/^$/d' "$work/cycles.txt" | tail -n 1)
if [ "$last" != "result: OK" ] && [ "$last" != "result: FAILED" ]; then
  fail "com_cycle_soak ended without its result line, exit $cycles_code"
  sed 's/^/  | /' "$work/cycles.err" >&2
elif [ "$cycles_code" -ne 0 ] || [ "$last" != "result: OK" ]; then
  fail "com_cycle_soak: exit $cycles_code"
  sed 's/^/  | /' "$work/cycles.err" >&2
fi

# The bare thread streams through the same seconds as the driver's stream: what the
# machine costs a host moves by twice and more from one ten minutes to the next, so a
# bare stream before or after it would measure another machine.
if [ $bare -eq 1 ]; then
  mkdir -p "$work/bare"
  (work=$work/bare
   run_unjudged "$bench" --bare-stream "$seconds" --rate "$rate" --buffer "$buffer" --channels 8
   echo $code >"$work/code") &
  bare_pid=$!
fi

# Any missed switch is allowed; position errors, bad indexes and loopback faults
# are not. Every output comes back two buffers and both converter delays (256
# each) later: 640 samples at 64.
delay=$((2 * buffer + 512))
echo "stream: $seconds s at $buffer samples and $rate Hz, 8 in / 8 out"
run_program "$host" stream "$name" --seconds "$seconds" --rate "$rate" --buffer "$buffer" \
  --expect-loopback --max-missed any
sed 's/^/  /' "$work/out.txt"
if [ $code -ne 0 ] || ! contains "$rate Hz, buffer $buffer, 8 in / 8 out" || ! contains "resets 0," ||
   ! contains "position errors 0, bad buffer indexes 0" ||
   ! contains "loopback: exact, delay $delay samples" || ! contains "result: OK"; then
  fail "stream (exit $code) did not hold"
  show
fi

if [ $bare -eq 1 ]; then
  wait "$bare_pid"
  stream_work=$work
  work=$work/bare
  code=$(cat "$work/code" 2>/dev/null || echo 255)
  echo "bare thread beside it:"
  if judge_end "$bench" --bare-stream; then
    sed 's/^/  /' "$work/out.txt"
    if [ $code -ne 0 ] || ! contains "bare thread: $seconds s at $buffer samples and $rate Hz, 8 in / 8 out"; then
      fail "the bare thread's stream (exit $code) did not run through"
      show
    fi
  fi
  work=$stream_work
fi

if ! "$run" regsvr32 /s /u "$copy" </dev/null >/dev/null 2>&1; then
  fail "regsvr32 /s /u of the soak's copy failed"
fi

# The last line says how the soak ended, so that a soak that failed its checks is
# not taken for one cut short.
if [ $failures -ne 0 ]; then
  echo "soak: FAILED ($failures of its checks)"
  exit 1
fi
echo "soak: all checks passed"
