#!/usr/bin/env bash
# The fuzzer's verdicts are true: scripts/fuzz refuses a wrong option or value with
# exit 2 and one line before it builds anything; fuzz_tests refuses them with exit 2
# and its usage before it runs anything; a replayed case that passes says so and exits
# 0, one that fails says so and fails its test and the program, and a replay whose
# case did not run fails.
#   fuzz_verdicts.sh BUILD_DIR
# The failing replay is a real device case whose settings file cannot be written: in
# a copy of the program's folder, virtual_device.ini, where the case writes its
# mutated file beside the program as the virtual DLL reads it, is a folder.
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_root=$(cd "$here/../.." && pwd)
scratch=$(mktemp -d "$build/fuzz-verdicts.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
show() {
  sed 's/^/  out: /' "$scratch/out" >&2
  sed 's/^/  err: /' "$scratch/err" >&2
}

# --- scripts/fuzz, in a copy of the tree whose setup, configure and cmake only leave
# a mark: a refusal must come before any of them.
tree=$scratch/tree
mkdir -p "$tree/scripts/lib" "$tree/bin"
cp "$source_root/scripts/fuzz" "$tree/scripts/fuzz"
cp "$source_root/scripts/lib/runs.sh" "$tree/scripts/lib/runs.sh"
for stub in scripts/setup scripts/configure bin/cmake; do
  printf '#!/usr/bin/env bash\necho "%s" >>"%s"\nexit 1\n' "$stub" "$scratch/built" >"$tree/$stub"
  chmod +x "$tree/$stub"
done
script() {
  rm -f "$scratch/built"
  PATH="$tree/bin:$PATH" bash "$tree/scripts/fuzz" "$@" </dev/null >"$scratch/out" 2>"$scratch/err"
  code=$?
}
# script_refuses WANT ARGS...: exit 2, nothing built, nothing on stdout and one line
# on stderr that holds WANT.
script_refuses() {
  local want=$1
  shift
  script "$@"
  if [ $code -ne 2 ] || [ -e "$scratch/built" ] || [ -s "$scratch/out" ] ||
     [ "$(wc -l <"$scratch/err")" -ne 1 ] || ! grep -qF -- "$want" "$scratch/err"; then
    fail "scripts/fuzz $*: exit $code, want 2, one line with '$want' and nothing built" \
      "(built: $(tr '\n' ' ' 2>/dev/null <"$scratch/built"))"
    show
  fi
}
kinds="--replay takes driver:SEED, custom:SEED or device:SEED"
script_refuses "$kinds" --replay bogus:1
script_refuses "$kinds" --replay driver
script_refuses "$kinds" --replay driver:
script_refuses "$kinds" --replay driver:0x1234ABCG
script_refuses "$kinds" --replay driver:-1
script_refuses "$kinds" --replay driver:1:2
script_refuses "$kinds" --replay
script_refuses "--cases takes a number" --cases abc
script_refuses "--cases takes a number" --cases -1
script_refuses "--cases takes a number" --cases
script_refuses "--cases takes a number" --seed 7 --cases 1.5
script_refuses "--settings-cases takes a number" --settings-cases 0x
script_refuses "--settings-cases takes a number" --settings-cases ' 5'
script_refuses "--seed takes a number" --seed 18446744073709551616
script_refuses "--seed takes a number" --seed 0x10000000000000000
script_refuses "--seed takes a number" --seed --cases 5
script_refuses "usage: scripts/fuzz" --bogus
# What it takes goes on to the build: the stubs see it, so a refusal above was one.
for args in "--seed 18446744073709551615 --cases 0x10 --settings-cases 007" \
            "--replay driver:0xFFFFFFFFFFFFFFFF" "--replay custom:12" "--replay device:0x1"; do
  # shellcheck disable=SC2086
  script $args
  if ! grep -qx "scripts/setup" "$scratch/built" 2>/dev/null; then
    fail "scripts/fuzz $args: exit $code, did not go on to the build"
    show
  fi
done

# --- fuzz_tests itself, in a copy of its folder (it writes virtual_device.ini beside
# itself, as the fuzz_tests suite does beside the original at the same time).
program=$build/tests/fuzz/fuzz_tests.exe
if [ ! -f "$program" ]; then
  fail "no $program: build the fuzz_tests target"
  exit 1
fi
folder=$scratch/fuzz
mkdir -p "$folder"
cp "$program" "$build/tests/fuzz/custom.sample.ini" "$build/tests/fuzz/virtual_device.sample.ini" \
  "$folder/"
filter='--gtest_filter=FuzzTest.Device*:FuzzTest.Mutated*'
# Each run is a few seconds; one that takes a wrong count for a huge one is stopped.
fuzz() {
  (cd "$folder" && timeout -k 10 120 "$build/wine-run" ./fuzz_tests.exe "$@" </dev/null \
    >"$scratch/out" 2>"$scratch/err")
  code=$?
  tr -d '\r' <"$scratch/out" >"$scratch/out.txt"
  tr -d '\r' <"$scratch/err" >"$scratch/err.txt"
}
last_out() { sed '/^$/d' "$scratch/out.txt" | tail -n 1; }

# fuzz_refuses WANT ARGS...: exit 2, WANT and the usage on stderr, no test run.
fuzz_refuses() {
  local want=$1
  shift
  fuzz "$@" "$filter"
  if [ $code -ne 2 ] || ! grep -qF -- "$want" "$scratch/err.txt" ||
     ! grep -q '^usage: fuzz_tests ' "$scratch/err.txt" || grep -qF '[ RUN' "$scratch/out.txt"; then
    fail "fuzz_tests $*: exit $code, want 2, '$want', the usage and no test run"
    show
  fi
}
fuzz_refuses "fuzz_tests: --replay takes driver:SEED, custom:SEED or device:SEED" --replay bogus:1
fuzz_refuses "fuzz_tests: --replay takes" --replay driver
fuzz_refuses "fuzz_tests: --replay takes" --replay driver:x
fuzz_refuses "fuzz_tests: --cases takes a number" --cases abc
fuzz_refuses "fuzz_tests: --cases takes a number" --cases -1
fuzz_refuses "fuzz_tests: --settings-cases takes a number" --settings-cases " 5"
fuzz_refuses "fuzz_tests: --seed takes a number" --seed 18446744073709551616
fuzz_refuses "fuzz_tests: --progress takes a number" --progress
fuzz_refuses "fuzz_tests: unknown option --bogus" --bogus

# A replay that passes: said so, not as a failure, and exit 0 with both tests passed.
fuzz --replay driver:0x1234ABCD "$filter"
if [ $code -ne 0 ] || [ "$(last_out)" != "[  PASSED  ] 2 tests." ] ||
   ! grep -q '^FUZZ PASSED in driver case (case seed 0x000000001234ABCD)' "$scratch/err.txt" ||
   grep -q 'FUZZ FAILURE' "$scratch/out.txt" "$scratch/err.txt"; then
  fail "a passing replay: exit $code, want 0, FUZZ PASSED and no FUZZ FAILURE"
  show
fi

# A replay whose case's test is not selected has not run it: it fails.
fuzz --replay custom:1 --gtest_filter='FuzzTest.Device*'
if [ $code -ne 1 ] ||
   ! grep -q 'FUZZ: the custom case of --replay did not run' "$scratch/err.txt"; then
  fail "a replay that ran nothing: exit $code, want 1 and the line saying so"
  show
fi

# A replay that fails: the case's failure printed, its test failed, the program too.
mkdir "$folder/virtual_device.ini"
fuzz --replay device:0x1 "$filter"
if [ $code -ne 1 ] ||
   ! grep -q '^FUZZ FAILURE in device case (case seed 0x0000000000000001)' "$scratch/err.txt" ||
   ! grep -q '^  problem: virtual_device.ini could not be written' "$scratch/err.txt" ||
   ! grep -q '^\[  FAILED  \] FuzzTest.MutatedSettingsFilesLoadOrAreRefusedWithTheirErrorLine' \
     "$scratch/out.txt" || [ "$(last_out)" != " 1 FAILED TEST" ] ||
   grep -q '^FUZZ PASSED' "$scratch/err.txt"; then
  fail "a failing replay: exit $code, want 1, FUZZ FAILURE, the test failed and 1 FAILED TEST last"
  show
fi

if [ $failures -ne 0 ]; then
  echo "fuzz_verdicts: $failures FAILED" >&2
  exit 1
fi
echo "fuzz_verdicts: OK"
