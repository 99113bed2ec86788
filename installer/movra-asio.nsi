; Setup of the Movra ASIO driver for 64-bit and 32-bit hosts.
;
; On a 64-bit Windows the x64 DLL goes under the 64-bit Program Files and the x86 DLL
; under Program Files (x86), each registered by its own architecture's regsvr32; on a
; 32-bit Windows only the x86 DLL is installed. The uninstaller lives beside the DLL of
; the system's own architecture.
;
; installer/build-setup computes every define below; see there.
;   VERSION   the driver's version, as every file's version resource gives it and
;             getDriverVersion reports it: a whole number, compared with the installed one
;   X86_DIR   folder with the x86 DLL and the files that go beside it
;   X64_DIR   the same for x64
;   DLL       the DLL's file name (the same for both architectures)
;   OUTFILE   where the setup program goes
;   VIRTUAL   defined for the driver with the virtual device behind it

!ifndef VERSION | X86_DIR | X64_DIR | DLL | OUTFILE
  !error "VERSION, X86_DIR, X64_DIR, DLL and OUTFILE must be defined (see installer/build-setup)"
!endif

!ifdef VIRTUAL
  !define PRODUCT "Movra ASIO Driver (Virtual Device)"
  !define FOLDER "Movra ASIO Virtual"
  !define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\MovraAsioVirtual"
!else
  !define PRODUCT "Movra ASIO Driver"
  !define FOLDER "Movra ASIO"
  !define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\MovraAsio"
!endif
; The driver writes its trace settings here the first time it is loaded, which is
; during registration; they go with the driver.
!define TRACE_ROOT "Software\Zarnek"
!define TRACE_KEY "${TRACE_ROOT}\Debug\${DLL}"
!define UNINSTALLER "uninstall.exe"
; Beside each DLL: the control panel its custom.ini names, and the device check.
!define PANEL "MovraControlPanel.exe"
!define CHECK "movra-check.exe"

Unicode true
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; The setup program says what it is as the files it installs do.
VIProductVersion "${VERSION}.0.0.0"
VIFileVersion "${VERSION}.0.0.0"
VIAddVersionKey /LANG=1033 "CompanyName" "Zarnek"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) Zarnek"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

!include LogicLib.nsh
!include x64.nsh
!include FileFunc.nsh
!include MUI2.nsh

!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TEXT "Setup installs ${PRODUCT} ${VERSION}: on a 64-bit Windows the \
  driver for 64-bit ASIO hosts and the one for 32-bit hosts, on a 32-bit Windows the 32-bit \
  driver.$\r$\n$\r$\nClose every ASIO host (audio workstation, recorder) before you continue."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The two folders; $INSTDIR is the one of the system's own architecture, which holds
; the uninstaller.
Var DirX64
Var DirX86
; Set once the installation has been removed after a failure.
Var RolledBack
; What became of a custom.ini that was there before and differs from this version's,
; that is one the user changed: "kept" while it stays in place (this version's beside
; it as custom.ini.new), "moved" once the driver could not be registered with it and it
; became custom.ini.old; "" when there was none. What a user changed is never removed
; by a failed setup.
Var KeptX64
Var KeptX86

; Sets $R0 to FILE when it exists and cannot be opened for writing, as a file that a
; process has loaded cannot; leaves $R0 alone otherwise.
!macro CheckInUse FILE
  ${If} $R0 == ""
  ${AndIf} ${FileExists} "${FILE}"
    ClearErrors
    FileOpen $R1 "${FILE}" a
    ${If} ${Errors}
      StrCpy $R0 "${FILE}"
    ${Else}
      FileClose $R1
    ${EndIf}
  ${EndIf}
!macroend

; The configuration files of DIR, but for the user's that KEPT says stay.
!macro RemoveConfig DIR KEPT
  ${If} ${KEPT} != "kept"
    Delete "${DIR}\custom.ini"
  ${EndIf}
  ${If} ${KEPT} == ""
    Delete "${DIR}\custom.ini.old"
  ${EndIf}
  Delete "${DIR}\custom.ini.new"
!macroend

; Both the installer and the uninstaller need these; NSIS keeps their functions apart.
!macro SHARED_FUNCTIONS un

; Registering writes under HKEY_LOCAL_MACHINE, which needs an administrator; without
; one, say so rather than fail half-way. Silent setup exits with code 740, as Windows
; does for a program that needs elevation.
Function ${un}RequireAdministrator
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_OK|MB_ICONSTOP "$(^Name) must be installed and removed by an administrator." \
      /SD IDOK
    SetErrorLevel 740
    Quit
  ${EndIf}
FunctionEnd

; Folders and registry view. The folders are fixed: hosts and support staff find the
; driver where they expect it, and the uninstaller knows both without being told.
Function ${un}SetUp
  ${If} ${RunningX64}
    SetRegView 64
    StrCpy $DirX64 "$PROGRAMFILES64\${FOLDER}"
    StrCpy $DirX86 "$PROGRAMFILES32\${FOLDER}"
    StrCpy $INSTDIR $DirX64
  ${Else}
    StrCpy $DirX64 ""
    StrCpy $DirX86 "$PROGRAMFILES\${FOLDER}"
    StrCpy $INSTDIR $DirX86
  ${EndIf}
FunctionEnd


; Leaves in $R0 the first installed DLL that a process has loaded, or control panel
; that is running, or "" when none. Finding that out before anything changes keeps an
; installation that a host or a user is using intact.
Function ${un}FindDllInUse
  Push $R1
  StrCpy $R0 ""
  ${If} $DirX64 != ""
    !insertmacro CheckInUse "$DirX64\${DLL}"
    !insertmacro CheckInUse "$DirX64\${PANEL}"
  ${EndIf}
  !insertmacro CheckInUse "$DirX86\${DLL}"
  !insertmacro CheckInUse "$DirX86\${PANEL}"
  Pop $R1
FunctionEnd

; Asks to close the hosts while a DLL is in use; silent, or when the user gives up,
; $R0 stays the DLL in use.
Function ${un}WaitUntilNotInUse
  ${Do}
    Call ${un}FindDllInUse
    ${If} $R0 == ""
      Return
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "A program is using $R0.$\r$\n$\r$\nClose \
      every ASIO host and the control panel, and choose Retry." /SD IDCANCEL IDRETRY retry
    Return
    retry:
  ${Loop}
FunctionEnd

; Removes the trace settings of both architectures, and their parents when nothing
; else is in them.
Function ${un}RemoveTraceSettings
  DeleteRegKey HKLM "${TRACE_KEY}"
  DeleteRegKey /ifnosubkeys /ifnovalues HKLM "${TRACE_ROOT}\Debug"
  DeleteRegKey /ifnosubkeys /ifnovalues HKLM "${TRACE_ROOT}"
  ${If} ${RunningX64}
    SetRegView 32
    DeleteRegKey HKLM "${TRACE_KEY}"
    DeleteRegKey /ifnosubkeys /ifnovalues HKLM "${TRACE_ROOT}\Debug"
    DeleteRegKey /ifnosubkeys /ifnovalues HKLM "${TRACE_ROOT}"
    SetRegView 64
  ${EndIf}
FunctionEnd

; Removes the files and folders setup writes; a folder stays only when something
; that setup did not put there is in it. The uninstaller removes every custom.ini;
; after a failed setup a custom.ini the user changed stays (see KeptX64).
Function ${un}RemoveFiles
  ${If} $DirX64 != ""
    Delete "$DirX64\${DLL}"
    Delete "$DirX64\${PANEL}"
    Delete "$DirX64\${CHECK}"
    !insertmacro RemoveConfig $DirX64 $KeptX64
    !ifdef VIRTUAL
      Delete "$DirX64\virtual_device.ini"
    !endif
  ${EndIf}
  Delete "$DirX86\${DLL}"
  Delete "$DirX86\${PANEL}"
  Delete "$DirX86\${CHECK}"
  !insertmacro RemoveConfig $DirX86 $KeptX86
  !ifdef VIRTUAL
    Delete "$DirX86\virtual_device.ini"
  !endif
  Delete "$INSTDIR\${UNINSTALLER}"
  ; A folder that is the working directory cannot be removed.
  SetOutPath $TEMP
  ${If} $DirX64 != ""
    RMDir $DirX64
  ${EndIf}
  RMDir $DirX86
FunctionEnd

!macroend
!insertmacro SHARED_FUNCTIONS ""
!insertmacro SHARED_FUNCTIONS "un."

; Runs regsvr32 of ARCH (x64 or x86) with OPTIONS on DLL_PATH; $0 receives its exit
; code, or "not started".
!macro Regsvr32 ARCH OPTIONS DLL_PATH
  StrCpy $0 "not started"
  ClearErrors
  !if ${ARCH} == x64
    ; The 64-bit regsvr32 is the one in the real System32, which this 32-bit
    ; program sees only with redirection off.
    ${DisableX64FSRedirection}
    ExecWait '"$SYSDIR\regsvr32.exe" ${OPTIONS} "${DLL_PATH}"' $0
    ${EnableX64FSRedirection}
  !else
    ${If} ${RunningX64}
      ExecWait '"$WINDIR\SysWOW64\regsvr32.exe" ${OPTIONS} "${DLL_PATH}"' $0
    ${Else}
      ExecWait '"$SYSDIR\regsvr32.exe" ${OPTIONS} "${DLL_PATH}"' $0
    ${EndIf}
  !endif
  ${If} ${Errors}
    StrCpy $0 "not started"
  ${EndIf}
!macroend

; Takes everything of the driver off the system again, as far as it goes: both
; unregistrations, files, folders and keys. Unregistering a DLL that was never
; registered is harmless.
Function RollBack
  ${If} $RolledBack == "yes"
    Return
  ${EndIf}
  StrCpy $RolledBack "yes"
  DetailPrint "Removing what setup installed"
  ${If} $DirX64 != ""
  ${AndIf} ${FileExists} "$DirX64\${DLL}"
    !insertmacro Regsvr32 x64 "/s /u" "$DirX64\${DLL}"
  ${EndIf}
  ${If} ${FileExists} "$DirX86\${DLL}"
    !insertmacro Regsvr32 x86 "/s /u" "$DirX86\${DLL}"
  ${EndIf}
  Call RemoveFiles
  Call RemoveTraceSettings
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
FunctionEnd

; Ends the installation as failed with TEXT, leaving the driver not installed rather
; than half installed. Silent setup exits with code 2.
!macro FailInstall TEXT
  DetailPrint "${TEXT}"
  Call RollBack
  MessageBox MB_OK|MB_ICONSTOP "${TEXT}$\r$\n$\r$\nThe driver is not installed." /SD IDOK
  Abort "${TEXT}"
!macroend

; Sets $R0 to "equal" when the files $R1 and $R2 hold the same bytes, to "" otherwise
; (also when either cannot be read).
Function FilesEqual
  Push $R3
  Push $R4
  Push $R5
  Push $R6
  StrCpy $R0 ""
  ClearErrors
  FileOpen $R3 $R1 r
  ${IfNot} ${Errors}
    FileOpen $R4 $R2 r
    ${IfNot} ${Errors}
      ${Do}
        ClearErrors
        FileReadByte $R3 $R5
        ${If} ${Errors}
          ; The first has ended: equal when the second has too.
          ClearErrors
          FileReadByte $R4 $R6
          ${If} ${Errors}
            StrCpy $R0 "equal"
          ${EndIf}
          ${Break}
        ${EndIf}
        FileReadByte $R4 $R6
        ${If} ${Errors}
        ${OrIf} $R5 != $R6
          ${Break}
        ${EndIf}
      ${Loop}
      FileClose $R4
    ${EndIf}
    FileClose $R3
  ${EndIf}
  ClearErrors
  Pop $R6
  Pop $R5
  Pop $R4
  Pop $R3
FunctionEnd

; This version's custom.ini goes into TARGET unless a custom.ini is there already that
; differs from it: the user changed that one (an upgrade, or setup run again), and it
; stays in effect, with this version's beside it as custom.ini.new. KEPT is set to
; "kept" then.
!macro InstallConfig ARCH_DIR TARGET KEPT
  StrCpy ${KEPT} ""
  Delete "${TARGET}\custom.ini.new"
  ${If} ${FileExists} "${TARGET}\custom.ini"
    InitPluginsDir
    File "/oname=$PLUGINSDIR\custom.ini" "${ARCH_DIR}\custom.ini"
    StrCpy $R1 "${TARGET}\custom.ini"
    StrCpy $R2 "$PLUGINSDIR\custom.ini"
    Call FilesEqual
    Delete "$PLUGINSDIR\custom.ini"
    ${If} $R0 != "equal"
      StrCpy ${KEPT} "kept"
    ${EndIf}
  ${EndIf}
  ClearErrors
  ${If} ${KEPT} == "kept"
    File "/oname=${TARGET}\custom.ini.new" "${ARCH_DIR}\custom.ini"
    DetailPrint "Kept the changed ${TARGET}\custom.ini; this version's is custom.ini.new beside it."
  ${Else}
    File "${ARCH_DIR}\custom.ini"
  ${EndIf}
  ${If} ${Errors}
    !insertmacro FailInstall "Could not write the driver's configuration into ${TARGET}."
  ${EndIf}
!macroend

!macro InstallFiles ARCH_DIR TARGET KEPT
  SetOutPath "${TARGET}"
  ; A file that cannot be written (silent setup skips it) fails the installation.
  ClearErrors
  File "${ARCH_DIR}\${DLL}"
  File "${ARCH_DIR}\${PANEL}"
  File "${ARCH_DIR}\${CHECK}"
  !ifdef VIRTUAL
    File "${ARCH_DIR}\virtual_device.ini"
  !endif
  ${If} ${Errors}
    !insertmacro FailInstall "Could not write the driver's files into ${TARGET}."
  ${EndIf}
  !insertmacro InstallConfig "${ARCH_DIR}" "${TARGET}" ${KEPT}
!macroend

; The driver registers with the custom.ini beside it. When a custom.ini the user
; changed is kept and the driver cannot be registered with it, that one becomes
; custom.ini.old and this version's takes its place, so that setup repairs a broken
; configuration without losing it.
!macro Register ARCH TARGET BITS KEPT
  DetailPrint "Registering the ${BITS}-bit driver"
  !insertmacro Regsvr32 ${ARCH} "/s" "${TARGET}\${DLL}"
  ${If} $0 != 0
  ${AndIf} ${KEPT} == "kept"
    DetailPrint "The ${BITS}-bit driver cannot be registered with the changed ${TARGET}\custom.ini \
      (regsvr32 exit code $0); it is now custom.ini.old, and this version's custom.ini is in its place."
    Delete "${TARGET}\custom.ini.old"
    ClearErrors
    Rename "${TARGET}\custom.ini" "${TARGET}\custom.ini.old"
    Rename "${TARGET}\custom.ini.new" "${TARGET}\custom.ini"
    ${If} ${Errors}
      !insertmacro FailInstall "Could not put this version's custom.ini into ${TARGET}."
    ${EndIf}
    StrCpy ${KEPT} "moved"
    !insertmacro Regsvr32 ${ARCH} "/s" "${TARGET}\${DLL}"
  ${EndIf}
  ${If} $0 != 0
    !insertmacro FailInstall "Registration of the ${BITS}-bit driver ${TARGET}\${DLL} failed \
      (regsvr32 exit code $0)."
  ${EndIf}
!macroend

; Quits when a newer version is installed, unless the user chooses to replace it; silent
; setup then exits with code 3 and changes nothing. The installed version is the one
; the installed-programs entry gives.
Function RefuseDowngrade
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $0 == ""
    Return
  ${EndIf}
  IntCmpU $0 ${VERSION} same older newer
  newer:
    MessageBox MB_YESNO|MB_ICONQUESTION "Version $0 of $(^Name) is installed, which is newer \
      than this setup's version ${VERSION}.$\r$\n$\r$\nReplace it with version ${VERSION}?" \
      /SD IDNO IDYES older
    SetErrorLevel 3
    Quit
  same:
  older:
FunctionEnd

Function .onInit
  Call RequireAdministrator
  Call SetUp
  Call RefuseDowngrade
FunctionEnd

Function .onInstFailed
  ; Also after a failure that NSIS itself ended, such as Abort on a file error.
  Call RollBack
FunctionEnd

Section "Driver"
  SectionIn RO
  Call WaitUntilNotInUse
  ${If} $R0 != ""
    ; Nothing has changed yet, and the installation in use must stay as it is.
    StrCpy $RolledBack "yes"
    DetailPrint "$R0 is in use."
    MessageBox MB_OK|MB_ICONSTOP "A program is using $R0. Close every ASIO host and the control \
      panel, and run setup again." /SD IDOK
    Abort "$R0 is in use."
  ${EndIf}

  ${If} ${RunningX64}
    !insertmacro InstallFiles "${X64_DIR}" $DirX64 $KeptX64
  ${EndIf}
  !insertmacro InstallFiles "${X86_DIR}" $DirX86 $KeptX86

  ClearErrors
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  ${If} ${Errors}
    !insertmacro FailInstall "Could not write $INSTDIR\${UNINSTALLER}."
  ${EndIf}

  ${If} ${RunningX64}
    !insertmacro Register x64 $DirX64 64 $KeptX64
  ${EndIf}
  !insertmacro Register x86 $DirX86 32 $KeptX86

  ${GetSize} "$DirX86" "/S=0K" $1 $2 $3
  ${If} $DirX64 != ""
    ${GetSize} "$DirX64" "/S=0K" $2 $3 $4
    IntOp $1 $1 + $2
  ${EndIf}
  ClearErrors
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${UNINSTALLER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $1
  ${If} ${Errors}
    !insertmacro FailInstall "Could not write the entry of the installed programs list."
  ${EndIf}
SectionEnd

Function un.onInit
  Call un.RequireAdministrator
  Call un.SetUp
FunctionEnd

; Unregisters both DLLs before anything is deleted: when one cannot be unregistered
; the files stay, so that setup can repair the installation and uninstall run again.
!macro Unregister ARCH TARGET BITS
  DetailPrint "Unregistering the ${BITS}-bit driver"
  !insertmacro Regsvr32 ${ARCH} "/s /u" "${TARGET}\${DLL}"
  ${If} $0 != 0
    DetailPrint "Unregistering ${TARGET}\${DLL} failed (regsvr32 exit code $0)."
    MessageBox MB_OK|MB_ICONSTOP "Unregistering the ${BITS}-bit driver ${TARGET}\${DLL} failed \
      (regsvr32 exit code $0).$\r$\n$\r$\nNo file was removed. Run setup again to repair the \
      driver, then uninstall it." /SD IDOK
    Abort "Unregistering ${TARGET}\${DLL} failed."
  ${EndIf}
!macroend

Section "Uninstall"
  Call un.WaitUntilNotInUse
  ${If} $R0 != ""
    DetailPrint "$R0 is in use."
    MessageBox MB_OK|MB_ICONSTOP "A program is using $R0. Close every ASIO host and the control \
      panel, and run the uninstaller again." /SD IDOK
    Abort "$R0 is in use."
  ${EndIf}

  ${If} ${RunningX64}
    !insertmacro Unregister x64 $DirX64 64
  ${EndIf}
  !insertmacro Unregister x86 $DirX86 32

  Call un.RemoveFiles
  Call un.RemoveTraceSettings
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
