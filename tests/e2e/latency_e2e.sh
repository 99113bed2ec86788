#!/usr/bin/env bash
# asiohost latency against virtual devices whose loopback takes exactly what the
# driver reports, at several buffer sizes and rates, and against one whose loopback
# is 17 samples longer than it reports; an input nothing comes back on; the plot.
#   latency_e2e.sh BUILD_DIR
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$1
run=$build/wine-run
work=$build/latency-e2e
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
with_virtual_device

# A missed or late switch on a busy machine may lose an impulse or move it by whole
# buffers: such a run is repeated, a few times at most. When every attempt had one,
# the last is judged by its median alone, which a lone moved impulse does not sway;
# a clean run must have every impulse back at the same delay.
clean=1
measure() {
  local attempt
  for attempt in 1 2 3 4 5; do
    asiohost latency "$name" "$@"
    clean=1
    grep -q "^  missed switches" "$work/out.txt" || return 0
    clean=0
    echo "note: latency $* missed or late switches (attempt $attempt), measuring again" >&2
  done
}
all_back() { [ $clean -eq 0 ] || contains "$1 of $1 impulses back"; }

# Difference 0 between measured and reported at every buffer size and rate.
for buffer in 32 64 256 1024; do
  profile "buffer$buffer" "[Device1]\nBufferSize=$buffer\nPcmRates=44100,48000,96000\n"
  for rate in 44100 48000 96000; do
    measure --rate "$rate" --count 5
    if [ $code -ne 0 ] || ! contains "$rate Hz, buffer $buffer," || ! all_back 5 ||
       ! contains "difference: 0 samples" || ! contains "result: OK"; then
      fail "latency at buffer $buffer, $rate Hz: exit $code, want 0 and a difference of 0"; show
    fi
  done
done

# A loopback 17 samples longer than reported: 2 x 64 + 37 + 5 reported, 17 more found.
# Finding that is the command's purpose: it fails, saying why, unless told that 17
# samples are close enough.
profile unreported '[Device1]\nBufferSize=64\nInputLatency=37\nOutputLatency=5\nUnreportedDelay=17\n'
measure --rate 48000 --count 5 --input 1 --output 1
if [ $code -ne 1 ] || ! contains "reported: input 101 + output 69 = 170 samples" ||
   ! grep -qE "median 187, max [0-9]+ samples" "$work/out.txt" || ! all_back 5 || ! contains "difference: 17 samples" ||
   { [ $clean -eq 1 ] && ! contains "measured: min 187, median 187, max 187 samples"; } ||
   [ "$(tail -n 1 "$work/out.txt")" != "result: FAILED (the driver reports 170 samples, the round trip is 187, more than 1 apart (--tolerance))" ]; then
  fail "latency of a device with 17 unreported samples: exit $code, want 1, a difference of 17 and why"; show
fi
for tolerance in 16 17; do
  measure --rate 48000 --count 5 --input 1 --output 1 --tolerance $tolerance
  want=0
  [ $tolerance -lt 17 ] && want=1
  if [ $code -ne $want ] || ! contains "difference: 17 samples"; then
    fail "latency --tolerance $tolerance of a device 17 samples off: exit $code, want $want"; show
  fi
done

# Output 0 comes back on input 0 only: input 1 stays silent.
asiohost latency "$name" --count 2 --input 1 --output 0
if [ $code -ne 1 ] || ! grep -qF "connect output 0 to input 1" "$work/err" ||
   [ "$(grep -c '^asiohost: ' "$work/err")" -ne 1 ] ||
   [ "$(tail -n 1 "$work/out.txt")" != "result: FAILED (no signal came back)" ]; then
  fail "latency with nothing coming back: exit $code, want 1, one line to connect them and the result"; show
fi
asiohost latency "$name" --input 9
if [ $code -ne 1 ] || ! one_error_line "input channel 9 out of range"; then
  fail "latency on an input the device lacks: exit $code, want 1 and one line"; show
fi

# A plot that could not be written is refused before anything is measured.
missing=$("$run" winepath -w "$work/no-such-folder/response.png" 2>/dev/null | tr -d '\r')
asiohost latency "$name" --count 2 --plot "$missing"
if [ $code -ne 1 ] || ! one_error_line "there is no folder" || ls . "$work" | grep -q 'no-such-folder'; then
  fail "latency --plot into a missing folder: exit $code, want 1 and one line, no file"; show
fi

# The plot: a PNG, named in the output.
plot_windows=$("$run" winepath -w "$work/response.png" 2>/dev/null | tr -d '\r')
measure --count 3 --tolerance 17 --plot "$plot_windows"
if [ $code -ne 0 ] || ! contains "plot: " || [ ! -s "$work/response.png" ] ||
   [ "$(head -c 8 "$work/response.png" | od -An -tx1 | tr -d ' \n')" != "89504e470d0a1a0a" ]; then
  fail "latency --plot: exit $code, want 0 and a PNG file"; show
fi

if [ $failures -ne 0 ]; then
  echo "$failures latency check(s) failed" >&2
  exit 1
fi
echo "latency e2e: all checks passed"
