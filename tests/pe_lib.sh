# What the checks of the built programs share (check_dll_exports.sh,
# check_panel_imports.sh); sourced after they set $allowed_imports.

# pe_dump OBJDUMP FILE: the file's headers as objdump -p prints them, in $dump; false
# with a FAIL line when the file is missing or cannot be read.
pe_dump() {
  if [ ! -f "$2" ]; then
    echo "FAIL $2: no such file"
    return 1
  fi
  if ! dump=$("$1" -p "$2"); then
    echo "FAIL $2: $1 could not read it"
    return 1
  fi
}

# From $dump: the DLLs it imports from in $imports, those outside $allowed_imports in
# $bad_imports (a note when there is no import table at all).
pe_imports() {
  local import lower
  imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | sort -fu)
  bad_imports=""
  for import in $imports; do
    lower=$(printf '%s' "$import" | tr '[:upper:]' '[:lower:]')
    case " $allowed_imports " in
      *" $lower "*) ;;
      *) bad_imports="$bad_imports $import" ;;
    esac
  done
  if [ -z "$imports" ]; then
    bad_imports=" (no import table found)"
  fi
}

# pe_check_format FILE FORMAT: false with a FAIL line when $dump is of another format.
pe_check_format() {
  grep -q "file format $2\$" <<<"$dump" && return 0
  echo "FAIL $1: not of the object format $2"
  return 1
}
