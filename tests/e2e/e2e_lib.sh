# What the end-to-end scripts share; sourced after they set $run (a wine-run) and
# $work (their scratch folder).

failures=0

# Missed switches measure how busy the machine is, which is for the benchmarks: the
# streams here are judged by what came back and by their positions, never by timing.
any_missed=1000000000
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs a Windows program through $run with the arguments; its exit code goes to
# $code, its output to $work/out (as written), $work/out.txt (without carriage
# returns) and $work/err.
code=0
run_program() {
  "$run" "$@" </dev/null >"$work/out" 2>"$work/err"
  code=$?
  tr -d '\r' <"$work/out" >"$work/out.txt"
}
show() {
  sed 's/^/  | /' "$work/out.txt" "$work/err" >&2
}
contains() { grep -qF -- "$1" "$work/out.txt"; }
# A refusal is one line on stderr and nothing on stdout.
one_error_line() {
  [ "$(wc -l <"$work/err")" -eq 1 ] && [ ! -s "$work/out" ] && grep -qF -- "$1" "$work/err"
}
