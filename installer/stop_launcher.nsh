; Stopping the installed launcher before its files are replaced or removed.
;
; A tray program that still runs keeps its executable in use: Windows (and
; Wine, which behaves the same) refuses to open a running image for writing
; (ERROR_SHARING_VIOLATION) or to delete it (ERROR_ACCESS_DENIED), although it
; lets it be renamed. Extracting over such a file fails half-way through the
; files, so nothing is replaced until every file can be written.
;
; Inserted twice, for the installer ("") and the uninstaller ("un."), since
; each has functions of its own.

!macro _VELMO_CHECK_WRITABLE PATH
  ${If} ${FileExists} "${PATH}"
    ClearErrors
    FileOpen $0 "${PATH}" a ; opens for writing, changes nothing
    ${If} ${Errors}
      StrCpy $R9 0
    ${Else}
      FileClose $0
    ${EndIf}
  ${EndIf}
!macroend

!macro VELMO_STOP_FUNCTIONS UN

; $R9 = 1 when a process runs "$INSTDIR\${LAUNCHER_EXE}", else 0.
Function ${UN}LauncherRunning
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $R9 0
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r0' ; TH32CS_SNAPPROCESS
  ${If} $0 P<> -1
    ; PROCESSENTRY32W as laid out for 64 bits: 568 bytes, the heap id 8-aligned.
    System::Call '*(i 568, i, i, i, p, i, i, i, i, i, &w260, i) p .r1'
    System::Call 'kernel32::Process32FirstW(p r0, p r1) i .r2'
    ${DoWhile} $2 <> 0
      System::Call '*$1(i, i, i .r3, i, p, i, i, i, i, i, &w260 .r4)'
      ${If} $4 == "${LAUNCHER_EXE}"
        ; Only the launcher of this folder: another install may run beside it.
        System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r3) p .r3' ; QUERY_LIMITED_INFORMATION
        ${If} $3 P<> 0
          System::Call 'kernel32::QueryFullProcessImageNameW(p r3, i 0, w .r4, \
            *i ${NSIS_MAX_STRLEN}) i .r2'
          System::Call 'kernel32::CloseHandle(p r3)'
          ${If} $2 <> 0
          ${AndIf} $4 == "$INSTDIR\${LAUNCHER_EXE}" ; StrCmp ignores case, as paths do
            StrCpy $R9 1
            ${ExitDo}
          ${EndIf}
        ${EndIf}
      ${EndIf}
      System::Call 'kernel32::Process32NextW(p r0, p r1) i .r2'
    ${Loop}
    System::Free $1
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; $R9 = 1 when every program file of $INSTDIR can be opened for writing.
Function ${UN}ProgramFilesFree
  Push $0
  StrCpy $R9 1
  !insertmacro _VELMO_CHECK_WRITABLE "$INSTDIR\${LAUNCHER_EXE}"
  !insertmacro _VELMO_CHECK_WRITABLE "$INSTDIR\runtime\node.exe"
  !insertmacro _VELMO_CHECK_WRITABLE "$INSTDIR\run.js"
  !insertmacro _VELMO_CHECK_WRITABLE "$INSTDIR\backup.js"
  !insertmacro _VELMO_CHECK_WRITABLE "$INSTDIR\${UNINSTALLER_EXE}"
  Pop $0
  ClearErrors
FunctionEnd

; Asks the launcher of $INSTDIR to stop and waits until no launcher of that
; folder runs and its files are free, at most STOP_LIMIT_MS.
; $R8 = 1 when the launcher was running before; $R9 = 1 when all is free.
Function ${UN}StopLauncher
  Push $0
  Call ${UN}LauncherRunning
  StrCpy $R8 $R9
  Call ${UN}ProgramFilesFree
  ${If} ${FileExists} "$INSTDIR\${LAUNCHER_EXE}"
    ; A launcher this check could not see may be what holds the files.
    ${If} $R8 = 1
    ${OrIf} $R9 = 0
      DetailPrint "Stopping ${PRODUCT}..."
      ; Not ExecWait: the wait below is bounded, and the "--stop" process is a
      ; launcher of this folder too, so it waits for that one as well.
      Exec '"$INSTDIR\${LAUNCHER_EXE}" --stop'
    ${EndIf}
  ${EndIf}
  StrCpy $0 0
  ${Do}
    Call ${UN}LauncherRunning
    ${If} $R9 = 0
      Call ${UN}ProgramFilesFree
      ${IfThen} $R9 = 1 ${|} ${ExitDo} ${|}
    ${EndIf}
    ${If} $0 >= ${STOP_LIMIT_MS}
      StrCpy $R9 0
      ${ExitDo}
    ${EndIf}
    Sleep 250
    IntOp $0 $0 + 250
  ${Loop}
  ClearErrors
  Pop $0
FunctionEnd

; Starts the launcher of $INSTDIR in the background again when it ran before
; ($R8 = 1) and nothing runs it now.
Function ${UN}RestartLauncher
  ${If} $R8 = 1
    Call ${UN}LauncherRunning
    ${If} $R9 = 0
      SetOutPath "$INSTDIR"
      Exec '"$INSTDIR\${LAUNCHER_EXE}" --background'
    ${EndIf}
  ${EndIf}
FunctionEnd

!macroend
