#!/usr/bin/env bash
# Checks what the control panel needs from the system it is installed on:
#   check_panel_imports.sh OBJDUMP FORMAT EXE...
# FORMAT is the object format the programs must have (pei-i386 or pei-x86-64). A
# program beside the driver may import only from DLLs every Windows system has (no
# compiler run-time DLL is installed with it), must be a window program (no console
# opens when a host starts it), and must carry its manifest: common controls 6 and
# per-monitor DPI awareness.
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 OBJDUMP FORMAT EXE..." >&2
  exit 2
fi
objdump=$1
format=$2
shift 2

allowed_imports="advapi32.dll comctl32.dll comdlg32.dll gdi32.dll kernel32.dll msvcrt.dll ole32.dll oleaut32.dll setupapi.dll shell32.dll user32.dll winmm.dll"
source "$(dirname "${BASH_SOURCE[0]}")/pe_lib.sh"

failed=0
for exe in "$@"; do
  if ! pe_dump "$objdump" "$exe"; then
    failed=1
    continue
  fi
  pe_imports

  ok=1
  pe_check_format "$exe" "$format" || ok=0
  if [ -n "$bad_imports" ]; then
    echo "FAIL $exe: imports outside the system DLLs:$bad_imports"
    ok=0
  fi
  if ! grep -qE '^Subsystem[[:space:]]+0+2[[:space:]]+\(Windows GUI\)' <<<"$dump"; then
    echo "FAIL $exe: not a window program"
    ok=0
  fi
  for part in Microsoft.Windows.Common-Controls PerMonitorV2 'true/pm'; do
    if ! grep -qaF "$part" "$exe"; then
      echo "FAIL $exe: its manifest lacks $part"
      ok=0
    fi
  done
  if [ $ok -eq 1 ]; then
    echo "ok   $exe: $format, window program with its manifest; imports" $imports
  else
    echo "     imports found:" $imports
    failed=1
  fi
done
exit $failed
