#!/usr/bin/env bash
# Checks what a driver DLL needs and offers, as a host's loader sees it:
#   check_dll_exports.sh OBJDUMP FORMAT DLL...
# FORMAT is the object format the DLLs must have (pei-i386 or pei-x86-64): a host
# loads only a DLL of its own architecture.
# A DLL may import only from DLLs every Windows system has (a compiler run-time DLL
# would not be found beside the host), and must export exactly the four COM server
# entries, undecorated, since hosts and regsvr32 look them up by these names.
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 OBJDUMP FORMAT DLL..." >&2
  exit 2
fi
objdump=$1
format=$2
shift 2

allowed_imports="advapi32.dll avrt.dll kernel32.dll msvcrt.dll ole32.dll oleaut32.dll setupapi.dll shell32.dll user32.dll winmm.dll"
expected_exports="DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer"
source "$(dirname "${BASH_SOURCE[0]}")/pe_lib.sh"

failed=0
for dll in "$@"; do
  if ! pe_dump "$objdump" "$dll"; then
    failed=1
    continue
  fi
  pe_imports

  # The names follow the "[Ordinal/Name Pointer] Table" heading up to the next
  # blank line; the name is the last field of each row.
  exports=$(printf '%s\n' "$dump" | awk '
    /^\[Ordinal\/Name Pointer\] Table/ { inside = 1; next }
    inside && /^[[:space:]]*$/ { inside = 0 }
    inside { print $NF }' | sort | tr '\n' ' ' | sed 's/ $//')
  # Exports without a name would not show among the names; count the address table.
  address_count=$(printf '%s\n' "$dump" |
    sed -n 's/^[[:space:]]*Export Address Table[[:space:]]\+\([0-9a-fA-F]\+\)$/\1/p' | head -n 1)

  ok=1
  pe_check_format "$dll" "$format" || ok=0
  if [ -n "$bad_imports" ]; then
    echo "FAIL $dll: imports outside the system DLLs:$bad_imports"
    ok=0
  fi
  if [ "$exports" != "$expected_exports" ]; then
    echo "FAIL $dll: exports [${exports}], expected [${expected_exports}]"
    ok=0
  fi
  if [ -z "$address_count" ] || [ $((16#$address_count)) -ne 4 ]; then
    echo "FAIL $dll: export address table holds ${address_count:-no} entries, expected 4"
    ok=0
  fi
  if [ $ok -eq 1 ]; then
    echo "ok   $dll: $format; imports" $imports"; exports $exports"
  else
    echo "     imports found:" $imports
    failed=1
  fi
done
exit $failed
