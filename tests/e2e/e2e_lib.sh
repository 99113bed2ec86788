# What the end-to-end scripts share; sourced after they set $run (a wine-run) and
# $work (their scratch folder).

failures=0

# Missed switches measure how busy the machine is, which is for the benchmarks: the
# streams here are judged by what came back and by their positions, never by timing.
any_missed=any
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs a Windows program through $run with the arguments; its exit code goes to
# $code, its output to $work/out (as written), $work/out.txt (without carriage
# returns) and $work/err. run_program then judges whether the program finished
# (see finished); run_unjudged leaves that to the caller.
code=0
run_unjudged() {
  "$run" "$@" </dev/null >"$work/out" 2>"$work/err"
  code=$?
  tr -d '\r' <"$work/out" >"$work/out.txt"
}
run_program() {
  run_unjudged "$@"
  judge_end "$@"
}
# As run_program, but as a script's pipeline runs it: standard output and error are
# pipes, and there is no display (a message box there could not be answered).
run_piped() {
  { env -u DISPLAY "$run" "$@" </dev/null 2>&1 1>&3 3>&- | cat >"$work/err"; } 3>&1 | cat >"$work/out"
  code=${PIPESTATUS[0]}
  tr -d '\r' <"$work/out" >"$work/out.txt"
  judge_end "$@"
}

# The last line that is not empty of a file, without its carriage return.
last_line() { tr -d '\r' <"$1" | sed '/^$/d' | tail -n 1; }

# Whether the program run last (PROGRAM ARGS...) finished, by its status and by the
# line it prints last: asiohost's streaming commands end with their "result:" line,
# its refusals with one "asiohost: " line on stderr; movra-check ends with its
# "result:" line, or its usage on stderr; movra-check's and the panel's /help start
# with the usage; loopback_files' comparison and description
# end with their verdict. A program cut short (a Wine program whose
# server goes away may end with any status, 0 among them) ends otherwise. Programs
# of the system (regsvr32, reg) are judged by their status alone.
finished() {
  local out err
  out=$(last_line "$work/out")
  err=$(last_line "$work/err")
  case "${1##*/}:$code:${2:-}" in
    asiohost.exe:0:stream | asiohost.exe:0:latency | asiohost.exe:0:record | asiohost.exe:0:play)
      [ "$out" = "result: OK" ] ;;
    asiohost.exe:0:*) true ;;
    asiohost.exe:1:*) [[ $out == "result: FAILED"* ]] || [[ $err == "asiohost: "* ]] ;;
    asiohost.exe:2:*) [ -n "$err" ] ;;
    asiohost.exe:*) false ;;
    movra-check.exe:0:/help | movra-check.exe:0:/version)
      [[ $(head -n 1 "$work/out") == "usage: movra-check "* || $out == "movra-check version "* ]] ;;
    movra-check.exe:0:*) [ "$out" = "result: OK" ] ;;
    movra-check.exe:1:*) [[ $out == "result: FAILED ("* ]] ;;
    movra-check.exe:2:*) [ "$out" = "result: NO DEVICE" ] ;;
    movra-check.exe:3:*) [[ $err == "usage: movra-check "* ]] ;;
    movra-check.exe:*) false ;;
    loopback_files.exe:0:compare) [[ $out == "equal: "* ]] ;;
    loopback_files.exe:0:info) [[ $out == "WAV "* || $out == "DSF, "* ]] ;;
    loopback_files.exe:[012]:*) true ;;
    loopback_files.exe:*) false ;;
    MovraControlPanel.exe:0:/help | MovraControlPanel.exe:0:/\?)
      [[ $(head -n 1 "$work/out") == "usage: MovraControlPanel.exe "* ]] ;;
    MovraControlPanel.exe:[012]:*) [[ $out == "MovraControlPanel: report written to "* ]] ;;
    MovraControlPanel.exe:3:*)
      [[ $err == "MovraControlPanel: "* || $err == "usage: MovraControlPanel.exe"* ]] ;;
    MovraControlPanel.exe:*) false ;;
    panel_probe.exe:0:*) [ "$out" = "panel_probe: OK" ] ;;
    panel_probe.exe:1:*) [[ $out == "panel_probe: FAILED: "* ]] ;;
    panel_probe.exe:2:*) [ -n "$err" ] ;;
    panel_probe.exe:*) false ;;
    stream_bench.exe:0:*) [ "$out" = "result: OK" ] ;;
    stream_bench.exe:1:*) [ "$out" = "result: FAILED" ] ;;
    stream_bench.exe:2:*) [ -n "$err" ] ;;
    stream_bench.exe:*) false ;;
    *) true ;;
  esac
}
# A run that did not finish fails the script, whatever its own checks then say.
judge_end() {
  finished "$@" && return 0
  fail "${1##*/} ${2:-} ended without its result line, exit $code"
  show
  return 1
}
show() {
  sed 's/^/  | /' "$work/out.txt" "$work/err" >&2
  if [ ! -s "$work/out.txt" ] && [ ! -s "$work/err" ]; then
    echo "  | (nothing on stdout or stderr, exit $code)" >&2
  fi
}
contains() { grep -qF -- "$1" "$work/out.txt"; }
# A refusal is one line on stderr and nothing on stdout.
one_error_line() {
  [ "$(wc -l <"$work/err")" -eq 1 ] && [ ! -s "$work/out" ] && grep -qF -- "$1" "$work/err"
}

# For the scripts that run asiohost against the virtual device: sets $host, $dll and
# $name (the driver's display name), makes $work afresh and, at exit, unregisters the
# copy registered last and removes $work.
registered=
with_virtual_device() {
  host=$build/tools/asiohost.exe
  dll=$build/virtual/movra_asio_virtual.dll
  name=$(sed -n 's/^AsioDisplayName=//p' "$build/virtual/custom.ini" | tr -d '\r')
  if [ -z "$name" ] || [ ! -f "$dll" ] || [ ! -f "$host" ]; then
    echo "FAIL: no display name in custom.ini, or DLL or asiohost.exe missing" >&2
    exit 1
  fi
  trap 'cleanup_virtual_device' EXIT
  rm -rf "$work"
  mkdir -p "$work"
}
cleanup_virtual_device() {
  [ -n "$registered" ] && "$run" regsvr32 /s /u "$registered" </dev/null >/dev/null 2>&1
  rm -rf "$work"
}
asiohost() { run_program "$host" "$@"; }

# A virtual device described by a profile file beside a copy of the DLL, registered
# from there in the driver's place: profile FOLDER TEXT, TEXT as for printf %b.
profile() {
  local folder=$work/$1
  mkdir -p "$folder"
  cp "$dll" "$build/virtual/custom.ini" "$folder/"
  printf '%b' "$2" >"$folder/virtual_device.ini"
  registered=$folder/movra_asio_virtual.dll
  "$run" regsvr32 /s "$registered" </dev/null >/dev/null 2>&1 ||
    fail "regsvr32 /s of the copy in $1 failed"
}

# A program started in the background ends within SECONDS: ends_within SECONDS PID.
# One that does not is killed, and it returns 1; either way its exit code is in $code.
ends_within() {
  local pid=$2 late=0
  for _ in $(seq $(($1 * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    late=1
  fi
  wait "$pid"
  code=$?
  return $late
}

# Ctrl-C (SIGINT, which Wine hands to the console's control handler) once PATTERN
# shows on asiohost's stderr: interrupt_when PATTERN ARGS... runs asiohost so, waits
# for it to end and leaves its exit code in $code and its output where run_program does.
interrupt_when() {
  local pattern=$1 pid
  shift
  "$run" "$host" "$@" </dev/null >"$work/out" 2>"$work/err" &
  pid=$!
  for _ in $(seq 150); do
    grep -q -- "$pattern" "$work/err" && break
    sleep 0.1
  done
  kill -INT "$pid"
  ends_within 20 "$pid" || fail "asiohost $1 still running 20 s after Ctrl-C"
  tr -d '\r' <"$work/out" >"$work/out.txt"
  judge_end "$host" "$@"
}

# A copy of the control panel for the virtual device with a profile file beside it:
# panel_copy FOLDER TEXT [CUSTOM_INI_TEXT], TEXT as for printf %b; the copy's
# custom.ini is the virtual DLL's, with CUSTOM_INI_TEXT appended. Sets $panel.
panel_copy() {
  local folder=$work/$1
  mkdir -p "$folder"
  cp "$build/virtual/MovraControlPanel.exe" "$build/virtual/custom.ini" "$folder/"
  printf '%b' "$2" >"$folder/virtual_device.ini"
  if [ -n "${3:-}" ]; then printf "%b" "$3" >>"$folder/custom.ini"; fi
  panel=$folder/MovraControlPanel.exe
}

# An X server of the script's own, which Xvfb gives a free display number to:
# start_xvfb sets $display, or says why not and returns 1; stop_xvfb ends it. Only the
# programs a script runs with DISPLAY=$display draw there.
xvfb_pid=
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
  done
  if [ ! -s "$work/display" ]; then
    echo "FAIL: Xvfb did not start" >&2
    cat "$work/xvfb.log" >&2
    return 1
  fi
  display=:$(head -n 1 "$work/display")
}
stop_xvfb() {
  [ -n "$xvfb_pid" ] || return 0
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=
}

# The programs named (by file name) open their windows in a Wine desktop of their
# own, the size of the screen, whose desktop process starts with the first of them
# and so draws on its display: the prefix's default desktop is started by the
# runner's server without one. own_desktop NAME PROGRAM...; forget_desktop undoes it.
desktop_programs=()
desktop_name=
wine_settings='HKCU\Software\Wine'
own_desktop() {
  desktop_name=$1
  shift
  desktop_programs=("$@")
  local program
  for program in "${desktop_programs[@]}"; do
    "$run" reg add "$wine_settings\\AppDefaults\\$program\\Explorer" /v Desktop /t REG_SZ \
      /d "$desktop_name" /f </dev/null >/dev/null 2>&1 || fail "reg add of the desktop of $program failed"
  done
  "$run" reg add "$wine_settings\\Explorer\\Desktops" /v "$desktop_name" /t REG_SZ /d 1280x1024 /f \
    </dev/null >/dev/null 2>&1 || fail "reg add of the desktop's size failed"
}
forget_desktop() {
  [ -n "$desktop_name" ] || return 0
  local program
  for program in "${desktop_programs[@]}"; do
    "$run" reg delete "$wine_settings\\AppDefaults\\$program" /f </dev/null >/dev/null 2>&1
  done
  "$run" reg delete "$wine_settings\\Explorer\\Desktops" /v "$desktop_name" /f </dev/null >/dev/null 2>&1
  desktop_name=
}
