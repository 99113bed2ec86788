#!/usr/bin/env bash
# The setup program of the virtual-device DLLs as a user runs it, on a 64-bit Windows:
# silent install, a 64-bit and a 32-bit host each list and stream their driver,
# silent uninstall, and not a file or key left. Setup and uninstall while a host holds
# the driver, and a setup whose registration fails, end with an error code and leave
# the system as they found it.
#   installer_e2e.sh X64_BUILD_DIR X86_BUILD_DIR [SETUP_EXE]
# Without SETUP_EXE the setup is built from the two trees' virtual DLLs.
set -uo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 X64_BUILD_DIR X86_BUILD_DIR [SETUP_EXE]" >&2
  exit 2
fi
build=$1
x86_build=$2
setup=${3:-}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
run=$build/wine-run
work=$build/installer-e2e
host64=$build/tools/asiohost.exe
host32=$x86_build/tools/asiohost.exe

if ! grep -qx 'export WINEARCH=win64' "$run"; then
  echo "FAIL: $run does not run a 64-bit prefix" >&2
  exit 1
fi
# Only the runs below that are given a display of the test's own draw anywhere.
unset DISPLAY WAYLAND_DISPLAY

prefix=$(sed -n 's/^export WINEPREFIX="\(.*\)"$/\1/p' "$run")
ini=$build/virtual/custom.ini
name=$(sed -n 's/^AsioDisplayName=//p' "$ini" | tr -d '\r')
clsid=$(sed -n 's/^AsioDriverGUID=//p' "$ini" | tr -d '\r')
dll=movra_asio_virtual.dll
folder='Movra ASIO Virtual'
dir64="$prefix/drive_c/Program Files/$folder"
dir32="$prefix/drive_c/Program Files (x86)/$folder"
win_dir64="C:\\Program Files\\$folder"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\MovraAsioVirtual'
class_key="HKCR\\CLSID\\$clsid"
list_key="HKLM\\SOFTWARE\\ASIO\\$name"
trace_key="HKLM\\Software\\Zarnek\\Debug\\$dll"
if [ -z "$name" ] || [ -z "$clsid" ] || [ ! -f "$host64" ] || [ ! -f "$host32" ]; then
  echo "FAIL: no name or CLSID in $ini, or an asiohost.exe missing" >&2
  exit 1
fi

source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"

# reg of the 64-bit system, in the 64-bit or the 32-bit view.
has_key() { "$run" reg query "$2" "/reg:$1" </dev/null >/dev/null 2>&1; }
# value_of VIEW KEY NAME, where the name "" is the key's default value.
value_of() {
  local which=(/v "$3") label=$3
  [ -z "$3" ] && which=(/ve) && label='(Default)'
  "$run" reg query "$2" "${which[@]}" "/reg:$1" </dev/null 2>/dev/null | tr -d '\r' |
    sed -n "s/^    $label    REG_[A-Z_]*    //p"
}

# The uninstaller copies itself elsewhere, starts the copy and returns at once, unless
# told with "_?=" that it is the copy. The test makes that copy itself, so that the
# uninstall is over when the call returns and its exit code is the uninstall's.
# "_?=" must come last and unquoted: Wine quotes an argument with spaces, so the
# folder's words go as arguments of their own and come out in the command line as one.
uninstall() {
  cp "$dir64/uninstall.exe" "$work/uninstall.exe" || return 1
  # shellcheck disable=SC2086
  "$run" "$work/uninstall.exe" /S _?=$win_dir64 </dev/null >/dev/null 2>&1
}

# Everything of the driver that is on the system, one line each.
leftovers() {
  local dir view key
  for dir in "$dir64" "$dir32"; do
    [ -e "$dir" ] && find "$dir"
  done
  for view in 64 32; do
    for key in "$class_key" "$list_key" "$uninstall_key" "$trace_key"; do
      has_key $view "$key" && echo "$key (view $view)"
    done
  done
}

# Leaves the prefix without the driver, whatever an earlier run left.
remove_driver() {
  [ -f "$dir64/uninstall.exe" ] && uninstall
  [ -f "$dir64/$dll" ] && "$run" regsvr32 /s /u "$dir64/$dll" </dev/null >/dev/null 2>&1
  [ -f "$dir32/$dll" ] && "$run" 'C:\windows\syswow64\regsvr32.exe' /s /u "$dir32/$dll" \
    </dev/null >/dev/null 2>&1
  rm -rf "$dir64" "$dir32"
  local view key
  for view in 64 32; do
    for key in "$class_key" "$list_key" "$uninstall_key" "$trace_key"; do
      "$run" reg delete "$key" /f "/reg:$view" </dev/null >/dev/null 2>&1
    done
  done
}

stream_pid=
cleanup() {
  [ -n "$stream_pid" ] && kill -KILL "$stream_pid" 2>/dev/null
  stop_xvfb
  forget_desktop
  remove_driver
  # The setups and outputs stay for a look after a failure.
  [ $failures -eq 0 ] && rm -rf "$work"
}
rm -rf "$work"
mkdir -p "$work"
remove_driver
trap cleanup EXIT

if [ -z "$setup" ]; then
  setup=$work/movra-asio-virtual-setup.exe
  "$root/installer/build-setup" --virtual "$x86_build/virtual" "$build/virtual" "$setup" \
    >/dev/null || { echo "FAIL: building the setup failed" >&2; exit 1; }
fi
# The same setup whose 32-bit driver cannot register: its custom.ini is broken.
mkdir -p "$work/broken"
cp "$x86_build/virtual/"* "$work/broken/"
printf '[DriverInterface]\r\nInterfaceGUID=broken\r\n' >"$work/broken/custom.ini"
"$root/installer/build-setup" --virtual "$work/broken" "$build/virtual" \
  "$work/broken-setup.exe" >/dev/null || { echo "FAIL: building the broken setup failed" >&2; exit 1; }

code=0
install() {
  "$run" "$1" /S </dev/null >/dev/null 2>&1
  code=$?
}

# The PE optional header's magic: 10b for 32-bit, 20b for 64-bit.
pe_magic() {
  local pe
  pe=$(od -An -t u4 -j 60 -N 4 "$1" 2>/dev/null | tr -d ' ')
  [ -n "$pe" ] && od -An -t x2 -j $((pe + 24)) -N 2 "$1" | tr -d ' '
}

# The FileVersion of a program's or DLL's version resource, of either architecture.
file_version() {
  x86_64-w64-mingw32-windres -i "$1" -O rc 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *VALUE "FileVersion", "\([^"]*\)"$/\1/p' | head -n 1
}
# The versions of every installed DLL and program, each once.
installed_versions() {
  local dir file
  for dir in "$dir64" "$dir32"; do
    for file in "$dll" MovraControlPanel.exe movra-check.exe; do
      file_version "$dir/$file"
      [ -f "$dir/$file" ] || echo "($dir/$file missing)"
    done
  done | sort -u | paste -sd ' '
}
asiohost() { run_program "$@"; }
# A 32-bit host streams through the installed driver for SECONDS, in the background
# ($stream_pid): start_host_stream SECONDS returns once it streams.
start_host_stream() {
  "$run" "$host32" stream "$name" --seconds "$1" --max-missed "$any_missed" </dev/null \
    >"$work/out" 2>"$work/err" &
  stream_pid=$!
  for _ in $(seq 100); do
    grep -q 'switches' "$work/err" && break
    sleep 0.1
  done
}
# Each view's class names its own architecture's DLL: expect_classes PREFIX, where PREFIX
# starts each failure's text.
lower() { tr '[:upper:]' '[:lower:]'; }
want64=$(printf 'c:\\program files\\%s\\%s' "$folder" "$dll" | lower)
want32=$(printf 'c:\\program files (x86)\\%s\\%s' "$folder" "$dll" | lower)
expect_classes() {
  local got
  got=$(value_of 64 "$class_key\\InprocServer32" "")
  [ "$got" = "$want64" ] || fail "${1}64-bit class: \"$got\", want \"$want64\""
  got=$(value_of 32 "$class_key\\InprocServer32" "")
  [ "$got" = "$want32" ] || fail "${1}32-bit class: \"$got\", want \"$want32\""
}

# An upgrade in place. The release before this one is installed; the user changes
# its custom.ini in both folders and turns its trace file on. This release's setup
# refuses while a host has the old DLL loaded and changes nothing; once the host is
# gone it replaces every file, keeps one installed-programs entry and both
# registrations, and keeps the user's custom.ini and trace settings, with its own
# custom.ini beside as custom.ini.new. The older setup then refuses to go over the
# newer release, with exit code 3.
older_setup=$work/older-setup.exe
"$root/installer/build-setup" --virtual "$x86_build/tests/older_release" \
  "$build/tests/older_release" "$older_setup" >/dev/null ||
  { echo "FAIL: building the older release's setup failed" >&2; exit 1; }
current=$(file_version "$build/virtual/$dll")
older=$(file_version "$build/tests/older_release/$dll")
if ! [[ $current =~ ^[0-9]+$ && $older =~ ^[0-9]+$ ]] || [ "$older" -ge "$current" ]; then
  echo "FAIL: the built versions are \"$current\" and, for the older release, \"$older\"" >&2
  exit 1
fi
[ "$(file_version "$setup")" = "$current" ] ||
  fail "the setup program carries version \"$(file_version "$setup")\", want $current"
[ "$(file_version "$older_setup")" = "$older" ] ||
  fail "the older setup program carries version \"$(file_version "$older_setup")\", want $older"
install "$older_setup"
[ $code -eq 0 ] || fail "the older release's setup: exit $code, want 0"
[ "$(installed_versions)" = "$older" ] || fail "older release installed: files of $(installed_versions)"
got=$(value_of 64 "$uninstall_key" DisplayVersion)
[ "$got" = "$older" ] || fail "older release installed: DisplayVersion \"$got\", want $older"
for bits in 64 32; do
  dir=$dir64
  [ $bits -eq 32 ] && dir=$dir32
  sed -i 's/^\(ReportCompatibleBufferSizesFor=\)/\1UpgradeTestHost.exe/' "$dir/custom.ini"
  grep -q '^ReportCompatibleBufferSizesFor=UpgradeTestHost.exe' "$dir/custom.ini" ||
    fail "could not change $dir/custom.ini as a user would"
  cp "$dir/custom.ini" "$work/user$bits.ini"
done
asiohost "$host64" trace "$name" on
[ $code -eq 0 ] || { fail "trace on for the older release: exit $code"; show; }

start_host_stream 6
install "$setup"
[ $code -ne 0 ] || fail "upgrade while a host has the old DLL loaded: exit 0, want an error"
[ "$(installed_versions)" = "$older" ] ||
  fail "a refused upgrade left files of $(installed_versions), want all $older"
got=$(value_of 64 "$uninstall_key" DisplayVersion)
[ "$got" = "$older" ] || fail "a refused upgrade left DisplayVersion \"$got\", want $older"
wait "$stream_pid"
code=$?
stream_pid=
[ $code -eq 0 ] || { fail "the stream through the old DLL: exit $code"; show; }

install "$setup"
[ $code -eq 0 ] || fail "upgrade: exit $code, want 0"
[ "$(installed_versions)" = "$current" ] ||
  fail "upgrade left files of $(installed_versions), want all $current"
got=$(value_of 64 "$uninstall_key" DisplayVersion)
[ "$got" = "$current" ] || fail "upgrade: DisplayVersion \"$got\", want $current"
has_key 32 "$uninstall_key" && fail "upgrade: an uninstall entry in the 32-bit view"
expect_classes "upgrade: "
for bits in 64 32; do
  dir=$dir64
  host=$host64
  if [ $bits -eq 32 ]; then
    dir=$dir32
    host=$host32
  fi
  cmp -s "$dir/custom.ini" "$work/user$bits.ini" || fail "upgrade did not keep the user's $dir/custom.ini"
  cmp -s "$dir/custom.ini.new" "$build/virtual/custom.ini" ||
    fail "upgrade did not put this release's custom.ini beside it as $dir/custom.ini.new"
  has_key $bits "$list_key" || fail "upgrade: no driver list entry in the $bits-bit view"
  asiohost "$host" info "$name"
  if [ $code -ne 0 ] || ! contains "driver: \"$name\" version $current"; then
    fail "$bits-bit info after the upgrade (exit $code) does not report version $current"; show
  fi
done
asiohost "$host64" trace "$name" show
if [ $code -ne 0 ] || ! contains "trace file: on"; then
  fail "upgrade did not keep the trace file on (exit $code)"; show
fi

install "$older_setup"
[ $code -eq 3 ] || fail "the older release's setup over the newer one: exit $code, want 3"
[ "$(installed_versions)" = "$current" ] ||
  fail "a refused downgrade left files of $(installed_versions), want all $current"
got=$(value_of 64 "$uninstall_key" DisplayVersion)
[ "$got" = "$current" ] || fail "a refused downgrade left DisplayVersion \"$got\""

uninstall
code=$?
[ $code -eq 0 ] || fail "uninstall after the upgrade: exit $code, want 0"
left=$(leftovers)
[ -z "$left" ] || fail "left after the upgrade's uninstall:"$'\n'"$left"

install "$setup"
[ $code -eq 0 ] || fail "silent setup: exit $code, want 0"
for file in "$dll" custom.ini virtual_device.ini MovraControlPanel.exe movra-check.exe; do
  [ -f "$dir64/$file" ] || fail "$dir64/$file missing"
  [ -f "$dir32/$file" ] || fail "$dir32/$file missing"
done
for file in MovraControlPanel.exe movra-check.exe; do
  [ "$(pe_magic "$dir64/$file")" = 020b ] || fail "$dir64/$file is not a 64-bit program"
  [ "$(pe_magic "$dir32/$file")" = 010b ] || fail "$dir32/$file is not a 32-bit program"
done
[ -f "$dir64/uninstall.exe" ] || fail "no uninstaller in $dir64"
[ "$(pe_magic "$dir64/$dll")" = 020b ] || fail "$dir64/$dll is not a 64-bit DLL"
[ "$(pe_magic "$dir32/$dll")" = 010b ] || fail "$dir32/$dll is not a 32-bit DLL"
expect_classes ""
for view in 64 32; do
  has_key $view "$list_key" || fail "no driver list entry in the $view-bit view"
  has_key $view "$trace_key" || fail "no trace settings in the $view-bit view"
done
# One entry in the installed-programs list, the 64-bit one.
has_key 32 "$uninstall_key" && fail "uninstall entry in the 32-bit view"
display_version=$(value_of 64 "$uninstall_key" DisplayVersion)
quiet=$(value_of 64 "$uninstall_key" QuietUninstallString)
[ "$quiet" = "\"$win_dir64\\uninstall.exe\" /S" ] || fail "QuietUninstallString \"$quiet\""

# Setup run again over the installation, as an update is.
install "$setup"
[ $code -eq 0 ] || fail "setup over the installed driver: exit $code, want 0"

for bits in 64 32; do
  host=$host64
  [ $bits -eq 32 ] && host=$host32
  asiohost "$host" list
  if [ $code -ne 0 ] || ! grep -qxF -- "$name" "$work/out.txt"; then
    fail "$bits-bit list (exit $code) does not show \"$name\" as a complete entry"; show
  fi
  asiohost "$host" info "$name"
  if [ $code -ne 0 ] || ! contains "driver: \"$name\" version $display_version"; then
    fail "$bits-bit info (exit $code) does not report the version $display_version" \
      "of the installed-programs list"; show
  fi
  # A busy machine may wake the driver's thread late now and then; that is for the
  # benchmarks to judge, and the loopback check skips merged ticks.
  asiohost "$host" stream "$name" --seconds 2 --buffer 256 --max-missed "$any_missed"
  if [ $code -ne 0 ] || ! contains "loopback: exact" || ! contains "position errors 0," ||
     ! contains "result: OK"; then
    fail "$bits-bit stream (exit $code) did not stream with exact loopback"; show
  fi
done

# A host's control panel button on each architecture starts the installed panel of
# its own architecture for the instance custom.ini names (the driver names it by its
# module's path, which Wine gives in lower case); the panel's window opens on an X
# server of this test's own. The host is on that desktop too, as a host is on the
# desktop of the panel it opens: a program started by another takes its desktop, and
# the prefix's default one (which an earlier program may have started and which has
# no display) would leave the panel no window to open. The installed panel's report
# passes.
panel_pid_of() {
  local pid
  for pid in $(pgrep -f 'MovraControlPanel\.exe'); do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qiF -- "$1" && { echo "$pid"; return 0; }
  done
  return 1
}
if start_xvfb; then
  own_desktop MovraInstallerTest$$ MovraControlPanel.exe asiohost.exe
  for bits in 64 32; do
    host=$host64
    folder_path="C:\\Program Files\\$folder\\MovraControlPanel.exe"
    if [ $bits -eq 32 ]; then
      host=$host32
      folder_path="C:\\Program Files (x86)\\$folder\\MovraControlPanel.exe"
    fi
    DISPLAY=$display asiohost "$host" panel "$name"
    if [ $code -ne 0 ] || ! contains "controlPanel: ASE_OK"; then
      fail "$bits-bit host's controlPanel: exit $code, want 0"; show
    fi
    pid=
    for _ in $(seq 100); do
      pid=$(panel_pid_of "$folder_path") && break
      sleep 0.1
    done
    if [ -z "$pid" ]; then
      fail "no $bits-bit control panel running after the host's controlPanel"
      pgrep -af MovraControlPanel >&2
    else
      args=$(tr '\0' ' ' <"/proc/$pid/cmdline")
      case "$args" in
        *"/instance 1"*) ;;
        *) fail "the $bits-bit control panel runs without its instance: $args" ;;
      esac
      # Still there a moment later: it opened its window rather than giving up.
      sleep 1
      kill -0 "$pid" 2>/dev/null || fail "the $bits-bit control panel ended at once"
      kill "$pid" 2>/dev/null
      for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
    fi
  done
  forget_desktop
  stop_xvfb
else
  fail "no X server for the control panel's window"
fi
for bits in 64 32; do
  dir=$dir64
  [ $bits -eq 32 ] && dir=$dir32
  report=$("$run" winepath -w "$work/report$bits.txt" </dev/null 2>/dev/null | tr -d '\r')
  run_program "$dir/MovraControlPanel.exe" /report "$report"
  if [ $code -ne 0 ] || ! grep -q "stream: passed" "$work/report$bits.txt" 2>/dev/null; then
    fail "/report of the installed $bits-bit panel: exit $code, want 0 and every check passed"; show
  fi
done

# While a host streams through the 32-bit DLL, setup and uninstall refuse and change
# nothing, and the stream goes on undisturbed.
start_host_stream 120
install "$setup"
[ $code -ne 0 ] || fail "setup while a host uses the driver: exit 0, want an error"
uninstall
code=$?
[ $code -ne 0 ] || fail "uninstall while a host uses the driver: exit 0, want an error"
for file in "$dir64/$dll" "$dir64/custom.ini" "$dir64/uninstall.exe" "$dir32/custom.ini"; do
  [ -f "$file" ] || fail "$file gone after a refused setup or uninstall"
done
for view in 64 32; do
  has_key $view "$class_key\\InprocServer32" ||
    fail "class gone from the $view-bit view after a refused setup or uninstall"
done
has_key 64 "$uninstall_key" || fail "uninstall entry gone after a refused setup or uninstall"
kill -INT "$stream_pid"
for _ in $(seq 200); do
  kill -0 "$stream_pid" 2>/dev/null || break
  sleep 0.1
done
wait "$stream_pid"
code=$?
stream_pid=
tr -d '\r' <"$work/out" >"$work/out.txt"
judge_end "$host32" stream
if [ $code -ne 0 ] || ! contains "(interrupted)" || ! contains "loopback: exact"; then
  fail "stream during the refused setup and uninstall: exit $code, want 0 and exact loopback"
  show
fi

# The failing registrations below run silently at a desktop on an X server of the
# test's own, as a silent install started at a user's desktop does: a message box
# of the driver's there would hold regsvr32, and so the setup, until someone
# clicked it. at_desktop SECONDS PROGRAM ARGS... leaves the exit code in $code.
have_desktop=
if start_xvfb; then
  own_desktop MovraSilentSetup$$ uninstall.exe broken-setup.exe
  have_desktop=1
else
  fail "no X server for the silent setups at a desktop"
fi
at_desktop() {
  local seconds=$1
  shift
  if [ -z "$have_desktop" ]; then
    "$run" "$@" </dev/null >/dev/null 2>&1
    code=$?
    return
  fi
  DISPLAY=$display "$run" "$@" </dev/null >/dev/null 2>&1 &
  ends_within "$seconds" $! ||
    fail "${1##*/} $2 still ran after $seconds s: something waits for a click at the desktop"
}

# A DLL that cannot unregister (its custom.ini broken) stops the uninstall before any
# file goes; setup run again repairs the installation: the broken custom.ini, which
# the driver cannot be registered with, is kept as custom.ini.old and this release's
# takes its place.
cp "$dir32/custom.ini" "$work/custom.ini"
printf '[DriverInterface]\r\n' >"$dir32/custom.ini"
cp "$dir32/custom.ini" "$work/broken.ini"
cp "$dir64/uninstall.exe" "$work/uninstall.exe"
# shellcheck disable=SC2086
at_desktop 120 "$work/uninstall.exe" /S _?=$win_dir64
[ $code -ne 0 ] || fail "uninstall whose unregistration fails: exit 0, want an error"
for file in "$dir64/$dll" "$dir64/uninstall.exe" "$dir32/$dll"; do
  [ -f "$file" ] || fail "$file gone after a failed unregistration"
done
has_key 64 "$uninstall_key" || fail "uninstall entry gone after a failed unregistration"
install "$setup"
[ $code -eq 0 ] || fail "setup repairing the installation: exit $code, want 0"
cmp -s "$dir32/custom.ini" "$work/custom.ini" || fail "setup did not repair $dir32/custom.ini"
cmp -s "$dir32/custom.ini.old" "$work/broken.ini" ||
  fail "setup did not keep the custom.ini it replaced as $dir32/custom.ini.old"
cmp -s "$dir64/custom.ini" "$work/custom.ini" || fail "setup changed $dir64/custom.ini"
[ -e "$dir64/custom.ini.new" ] && fail "setup put a custom.ini.new beside an unchanged custom.ini"

uninstall
code=$?
[ $code -eq 0 ] || fail "silent uninstall: exit $code, want 0"
left=$(leftovers)
[ -z "$left" ] || fail "left after uninstall:"$'\n'"$left"

# Registration of the 32-bit driver fails after the 64-bit one succeeded: setup fails
# and takes off everything it did.
at_desktop 120 "$work/broken-setup.exe" /S
[ $code -ne 0 ] || fail "setup whose registration fails: exit 0, want an error"
forget_desktop
stop_xvfb
left=$(leftovers)
[ -z "$left" ] || fail "left after a failed setup:"$'\n'"$left"

# So does a file that cannot be written, which silent NSIS skips unless told
# otherwise: a folder stands in the place of the one file the DLL can do without, so
# that only the write fails. What is not setup's own stays.
mkdir -p "$dir32/virtual_device.ini"
install "$setup"
[ $code -ne 0 ] || fail "setup that cannot write a file: exit 0, want an error"
left=$(leftovers)
[ "$left" = "$dir32"$'\n'"$dir32/virtual_device.ini" ] ||
  fail "left after a setup that cannot write a file:"$'\n'"$left"

[ $failures -eq 0 ] || exit 1
echo "installer end to end: all checks passed"
