# Sourced by the scripts that report on a run per architecture: a run counts only
# when it ended with status 0 and with the line its program prints last on success.
# A Wine program whose server goes away can end with any status, 0 among them, so
# the status alone does not tell that a run finished.

# The last line that is not empty of a log, without its carriage return.
last_line_of() { tr -d '\r' <"$1" | sed '/^$/d' | tail -n 1; }

# run_finished ARCH LOG STATUS PATTERN: whether the run whose output is in LOG, which
# ended with STATUS, printed a line matching the extended PATTERN last; if not, one
# line naming the architecture, the status and the last line printed.
run_finished() {
  local arch=$1 log=$2 status=$3 pattern=$4 last
  last=$(last_line_of "$log")
  if ! grep -Eq -- "$pattern" <<<"$last"; then
    echo "$arch: ended without its result line, exit $status; last line: ${last:-(nothing)}" >&2
    return 1
  fi
  if [ "$status" -ne 0 ]; then
    echo "$arch: exit $status; last line: $last" >&2
    return 1
  fi
}
