#!/usr/bin/env bash
# asiohost play and record against virtual devices that loop every output back to
# the input of its number: generated WAV and DSF files are played while the inputs
# are recorded, and each recording must be the file again, sample for sample (bit
# for bit in DSD), after the delay that asiohost stream measures on the same device,
# with silence before and after. Also the refusals and the stop at a reset request.
#   record_play_e2e.sh BUILD_DIR
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
run=$build/wine-run
files=$build/tests/loopback_files.exe
work=$build/record-play-e2e
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
with_virtual_device
if [ ! -f "$files" ]; then
  echo "FAIL: loopback_files.exe missing" >&2
  exit 1
fi
# File names are given relative to here, which Wine maps as it is.
cd "$work" || exit 1
helper() { run_program "$files" "$@"; }

# Four channels each way and buffers long enough that a switch is rarely missed.
# The float device's converters add delays of no whole buffer (nor, in DSD, of whole
# bytes), part of them unreported, so the tail after a file's end must hold them.
channels='Inputs=In 1, In 2, In 3, In 4\nOutputs=Out 1, Out 2, Out 3, Out 4\n'
dsd_rates='DsdRates=2822400, 5644800, 11289600\nDsdBufferSize=65536\n'
int_device="[Device1]\n${channels}BufferSize=1024\n${dsd_rates}"
float_device="[Device1]\n${channels}SampleFormat=float32\nBufferSize=1024\nInputLatency=37\nOutputLatency=5\nUnreportedDelay=17\n${dsd_rates}"

# The delay of the loopback at a rate, as asiohost stream finds it.
delay=
measure_delay() {
  local format=$1 rate=$2
  asiohost stream "$name" --seconds 1 --format "$format" --rate "$rate" --expect-loopback \
    --max-missed "$any_missed"
  delay=$(sed -n 's/.*loopback: exact, delay \([0-9]*\) samples.*/\1/p' "$work/out.txt")
  if [ -z "$delay" ]; then
    fail "stream --format $format --rate $rate: no exact loopback to measure the delay"; show
  fi
}

# A run that missed switches lost data, and one with late switches may have (the
# device's next period had begun when the host returned): that says nothing of what
# play and record do with the data, since the machine may be busy. Such a run is
# repeated, up to five runs, and never judged.
attempts=5
untouched() {
  local missed late
  missed=$(sed -n 's/^  time .*, missed switches \([0-9]*\).*/\1/p' "$work/out.txt")
  late=$(sed -n 's/^  late switches \([0-9]*\).*/\1/p' "$work/out.txt")
  [ "${missed:-0}" -eq 0 ] && [ "${late:-0}" -eq 0 ] && return 0
  echo "note: $1: run $2 had ${missed:-0} missed and ${late:-0} late switches, not judged" >&2
  return 1
}
play_and_record() {
  local label=$1
  shift
  local try
  for try in $(seq "$attempts"); do
    asiohost play "$name" "$@"
    untouched "$label" "$try" && return 0
  done
  fail "$label: every one of $attempts runs missed switches or was late, nothing judged"
  return 1
}

# The rows: device, file kind (wav BITS or dsf BITS-PER-SAMPLE), channels, rate.
check_row() {
  local device=$1 kind=$2 bits=$3 count=$4 rate=$5
  shift 5
  local label="$kind $bits-bit, $count channels, $rate Hz, $device device"
  local file=$work/play-$kind-$bits-$count-$rate.$kind
  local recording=$work/rec-$kind-$bits-$count-$rate
  if [ "$kind" = wav ]; then
    recording=$recording.wav
    helper wav "${file##*/}" "$bits" "$count" "$rate" $((rate / 2 + 77))
  else
    recording=$recording.dsf
    # A sample count of no whole byte: the last byte is partly the file's.
    helper dsf "${file##*/}" "$rate" "$count" $((rate / 4 + 5)) "$bits"
  fi
  [ $code -eq 0 ] || { fail "$label: the file could not be made"; show; return; }
  play_and_record "$label" "${file##*/}" --record "${recording##*/}" --inputs all "$@" || return
  if [ $code -ne 0 ] || ! contains "result: OK" || ! contains "to outputs $(seq -s, 0 $((count - 1)))"; then
    fail "$label: play exit $code, want 0 and the file's channels on the first outputs"; show
    return
  fi
  helper compare "${file##*/}" "${recording##*/}" "$delay"
  if [ $code -ne 0 ] || ! contains "equal: "; then
    fail "$label: the recording is not the file after $delay samples (exit $code)"; show
  fi
}

profile int "$int_device"
measure_delay pcm 44100
for row in "wav 16 2" "wav 24 1" "wav 32 4" "wav f32 3"; do
  check_row int $row 44100
done
measure_delay pcm 96000
for row in "wav 16 1" "wav 24 4" "wav 32 2" "wav f32 2"; do
  check_row int $row 96000
done
for rate in 2822400 5644800 11289600; do
  measure_delay dsd $rate
  check_row int dsf 1 4 $rate
done
measure_delay dsd 2822400
check_row int dsf 8 3 2822400

# Float samples in the driver: every file of up to 24 bits goes through exactly.
profile float "$float_device"
measure_delay pcm 48000
for row in "wav 16 4" "wav 24 2" "wav f32 1"; do
  check_row float $row 48000
done
measure_delay dsd 5644800
check_row float dsf 1 4 5644800

# record alone: the inputs for the time asked, 32-bit integer or float as the
# driver's samples are, extensible beyond two channels.
asiohost record "$name" rec-alone.wav --seconds 0.5 --inputs 2,0,1
helper info rec-alone.wav
if [ $code -ne 0 ] || ! contains "WAV 32-bit float extensible, 3 channels, mask 0x7, 48000 Hz, 24000 frames"; then
  fail "record --seconds 0.5 --inputs 2,0,1: want a 3-channel float WAV of 24000 frames"; show
fi
profile int "$int_device"
asiohost record "$name" rec-alone.wav --seconds 0.25 --inputs 1 --rate 96000
helper info rec-alone.wav
if [ $code -ne 0 ] || ! contains "WAV 32-bit integer, 1 channels, mask 0x0, 96000 Hz, 24000 frames"; then
  fail "record --rate 96000 --inputs 1: want a mono 32-bit integer WAV of 24000 frames"; show
fi
asiohost record "$name" rec-alone.dsf --seconds 0.1 --format dsd --rate 5644800
helper info rec-alone.dsf
if [ $code -ne 0 ] || ! contains "DSF, 4 channels, 5644800 Hz, 1 bits per sample, 564480 samples"; then
  fail "record --format dsd: want a 4-channel DSD128 DSF of 564480 samples"; show
fi

# Ctrl-C once at least a second is recorded.
interrupt() { interrupt_when 'recorded [1-9]' "$@"; }

# Without --seconds record runs until Ctrl-C, and the file is whole; a run that
# missed switches lost data and says so, which is not what is judged here.
for try in $(seq "$attempts"); do
  interrupt record "$name" rec-until.wav --inputs 0,1
  untouched "record stopped by Ctrl-C" "$try" && break
done
recorded=$(sed -n 's/.*recorded \([0-9]*\) samples.*/\1/p' "$work/out.txt")
if [ $code -ne 0 ] || ! contains "stopped by Ctrl-C" || [ -z "$recorded" ]; then
  fail "record stopped by Ctrl-C: exit $code, want 0 and the stop"; show
fi
helper info rec-until.wav
if [ $code -ne 0 ] || ! contains "WAV 32-bit integer, 2 channels, mask 0x0, 48000 Hz, $recorded frames"; then
  fail "the recording cut by Ctrl-C is not a WAV file of the $recorded frames recorded"; show
fi

# --loop plays the file again without a gap until Ctrl-C.
helper wav short.wav 24 2 48000 7001
for try in $(seq "$attempts"); do
  interrupt play "$name" short.wav --loop --record rec-looped.wav
  untouched "play --loop" "$try" && break
done
if [ $code -ne 0 ] || ! contains "looped" || ! contains "stopped by Ctrl-C"; then
  fail "play --loop stopped by Ctrl-C: exit $code, want 0 and the stop"; show
fi
helper compare short.wav rec-looped.wav 2560 --looped
if [ $code -ne 0 ] || ! contains "equal: "; then
  fail "the recording of play --loop is not the file over and over after 2560 samples"; show
fi

# Refusals: one line each.
helper wav rate.wav 16 2 32000 1000
asiohost play "$name" rate.wav
if [ $code -ne 1 ] || ! one_error_line "sample rate 32000 Hz refused by the driver"; then
  fail "play of a 32 kHz WAV: exit $code, want 1 and one line"; show
fi
helper wav four.wav 16 4 48000 1000
asiohost play "$name" four.wav --outputs 0,1
if [ $code -ne 2 ] || ! one_error_line "--outputs lists 2 outputs for the 4 channels of four.wav"; then
  fail "play of 4 channels to 2 outputs: exit $code, want 2 and one line"; show
fi
printf 'RIFF\x04\x00\x00\x00WAVE' >empty.wav
asiohost play "$name" empty.wav
if [ $code -ne 1 ] || ! one_error_line "empty.wav: no fmt chunk"; then
  fail "play of a WAV without chunks: exit $code, want 1 and one line"; show
fi
printf 'not audio' >text.dsf
asiohost play "$name" text.dsf
if [ $code -ne 1 ] || ! one_error_line "text.dsf: not a WAV or DSF file"; then
  fail "play of a text file: exit $code, want 1 and one line"; show
fi
asiohost play "$name" missing.wav
if [ $code -ne 1 ] || ! one_error_line "missing.wav: cannot be opened"; then
  fail "play of a file that is not there: exit $code, want 1 and one line"; show
fi

# What comes back is recorded as what plays: a PCM file's recording named .dsf is
# refused before anything streams, and so a recording named for the other format.
asiohost play "$name" four.wav --record back.dsf
if [ $code -ne 2 ] ||
   ! one_error_line "--record back.dsf: PCM is recorded as a WAV file, so name it .wav, as four.wav plays PCM" ||
   [ -e back.dsf ]; then
  fail "play of a WAV recording into back.dsf: exit $code, want 2 and one line"; show
fi

profile two-outputs '[Device1]\n'
asiohost play "$name" four.wav
if [ $code -ne 1 ] || ! one_error_line "four.wav has 4 channels, the driver 2 outputs"; then
  fail "play of 4 channels on a device of 2 outputs: exit $code, want 1 and one line"; show
fi

# The device is pulled out a second into a long file: play stops at the driver's
# reset request, and the recording so far is a whole file, right to its end.
profile removed "[Device1]\nBufferSize=1024\nRemoveAfterSwitches=48\n"
helper wav long.wav 24 2 48000 480000
for try in $(seq "$attempts"); do
  asiohost play "$name" long.wav --record rec-removed.wav
  untouched "play on a device pulled out" "$try" && break
done
if [ $code -ne 1 ] || ! contains "stopped: the driver asked for a reset" || ! contains "result: FAILED"; then
  fail "play on a device pulled out: exit $code, want 1 and the stop at the reset request"; show
fi
helper compare long.wav rec-removed.wav 2560 --partial
if [ $code -ne 0 ] || ! contains "equal: "; then
  fail "the recording up to the removal is not the file after 2560 samples"; show
fi

[ $failures -eq 0 ] || exit 1
echo "record and play end to end: all checks passed"
