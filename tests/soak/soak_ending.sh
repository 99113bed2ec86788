#!/usr/bin/env bash
# A soak that fails says so in its last line, as scripts/soak reads it: a soak that
# cannot start (here: a build tree with nothing in it) ends with exit 1 and
# "soak: FAILED (could not start)", not with its reason on stderr alone, which
# would read as a soak cut short.
set -uo pipefail
empty=$(mktemp -d)
trap 'rm -rf "$empty"' EXIT
out=$(bash "$(dirname "${BASH_SOURCE[0]}")/soak.sh" "$empty" --cycles 200 2>&1)
code=$?
last=$(sed '/^$/d' <<<"$out" | tail -n 1)
if [ $code -ne 1 ] || [ "$last" != "soak: FAILED (could not start)" ]; then
  echo "FAIL: exit $code, last line: $last" >&2
  exit 1
fi
echo "soak_ending: OK"
