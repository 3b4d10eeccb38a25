; What the uninstaller removes: the program files of its folder, and the
; shortcut, the Apps and features entry and the Run value only where they point
; into that folder, since another install may have written them; and at last
; its own file.

!macro _VELMO_REMOVE PATH
  ${If} ${FileExists} "${PATH}"
    Delete "${PATH}"
    ${If} ${FileExists} "${PATH}"
    ${AndIf} $R0 == ""
      StrCpy $R0 "${PATH}"
    ${EndIf}
  ${EndIf}
!macroend

!macro _VELMO_REMOVE_KEPT PATH
  !insertmacro VELMO_REMOVE_TREE "${PATH}"
  ${If} ${FileExists} "${PATH}"
  ${AndIf} $R0 == ""
    StrCpy $R0 "${PATH}"
  ${EndIf}
!macroend

; $R0 = "" when every program file of $INSTDIR is gone, else the first that is not.
Function RemoveProgramFiles
  StrCpy $R0 ""
  !insertmacro _VELMO_REMOVE "$INSTDIR\${LAUNCHER_EXE}"
  !insertmacro _VELMO_REMOVE "$INSTDIR\run.js"
  !insertmacro _VELMO_REMOVE "$INSTDIR\backup.js"
  !insertmacro _VELMO_REMOVE "$INSTDIR\runtime\node.exe"
  RMDir "$INSTDIR\runtime"
  ; The files an upgrade kept, and what a way back left there.
  Push $0
  Push $1
  !insertmacro _VELMO_REMOVE_KEPT "${KEPT_DIR}"
  !insertmacro _VELMO_REMOVE_KEPT "${KEPT_PARTIAL}"
  !insertmacro _VELMO_REMOVE_KEPT "${KEPT_OLD}"
  Pop $1
  Pop $0
FunctionEnd

Function RemoveEntries
  ; Start with Windows.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${PRODUCT}"
  ${If} $0 != ""
    Push $0
    Call RunValueFolder
    Pop $1
    ${If} $1 == $INSTDIR
      DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
      ${LOG} "removed the Run value"
    ${Else}
      ${LOG} "kept the Run value, which starts $0"
    ${EndIf}
  ${EndIf}

  ${If} ${FileExists} "${SHORTCUT}"
    Push "${SHORTCUT}"
    Call ShortcutTarget
    Pop $1
    ${If} $1 == "$INSTDIR\${LAUNCHER_EXE}"
      Delete "${SHORTCUT}"
      ${LOG} "removed the Start menu shortcut"
    ${Else}
      ; One that cannot be read stays too: nothing shows it is this install's.
      ${LOG} "kept the Start menu shortcut, which starts $\"$1$\""
    ${EndIf}
  ${EndIf}

  ReadRegStr $0 HKCU "${UNINST_KEY}" "InstallLocation"
  Push $0
  Call NormalPath
  Pop $1
  ${If} $1 == $INSTDIR
    DeleteRegKey HKCU "${UNINST_KEY}"
    ${LOG} "removed the Apps and features entry"
  ${ElseIf} $0 != ""
    ${LOG} "kept the Apps and features entry of $0"
  ${EndIf}
FunctionEnd

; The folder of the program that a Run value starts: the directory part of its
; quoted first word, or of the text up to the first space, in its clean form.
; In and out on the stack.
Function RunValueFolder
  Exch $0
  Push $1
  Push $2
  Push $3
  StrCpy $1 $0 1
  ${If} $1 == '"'
    StrCpy $0 $0 "" 1
    StrCpy $2 '"'
  ${Else}
    StrCpy $2 " "
  ${EndIf}
  StrCpy $1 0
  ${Do}
    StrCpy $3 $0 1 $1
    ${IfThen} $3 == "" ${|} ${ExitDo} ${|}
    ${IfThen} $3 == $2 ${|} ${ExitDo} ${|}
    IntOp $1 $1 + 1
  ${Loop}
  StrCpy $0 $0 $1
  ${If} $0 != ""
    ${GetParent} $0 $0
    Push $0
    Call NormalPath
    Pop $0
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; The program that the shortcut (its path on the stack) starts, as the shell
; reads it, on the stack; "" when it cannot be read.
Function ShortcutTarget
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $4 ""
  System::Call 'ole32::CoInitialize(p 0)'
  ; CLSID_ShellLink, IID_IShellLinkW
  System::Call 'ole32::CoCreateInstance(g "{00021401-0000-0000-C000-000000000046}", p 0, i 1, \
    g "{000214F9-0000-0000-C000-000000000046}", *p .r1) i .r2'
  ${If} $2 = 0
    System::Call '$1->0(g "{0000010B-0000-0000-C000-000000000046}", *p .r3) i .r2' ; IPersistFile
    ${If} $2 = 0
      System::Call '$3->5(w r0, i 0) i .r2' ; Load
      ${If} $2 = 0
        System::Call '$1->3(w .r4, i ${NSIS_MAX_STRLEN}, p 0, i 4) i .r2' ; GetPath, SLGP_RAWPATH
        ${IfThen} $2 <> 0 ${|} StrCpy $4 "" ${|}
      ${EndIf}
      System::Call '$3->2()'
    ${EndIf}
    System::Call '$1->2()'
  ${EndIf}
  StrCpy $0 $4
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; The uninstaller's own file cannot be deleted while it runs: a hidden command
; prompt deletes it once this process has ended, and then the folder if
; nothing else is left in it (the books keep it), trying every second for two
; minutes at most. Started last, right before the process ends.
; Without AutoRun commands (/d) and without delayed expansion (/v:off), which
; would read a ! in the path as the start of a variable.
Function RemoveSelfLater
  StrCpy $1 $EXEPATH
  StrCpy $2 "%"
  Call Find
  ${If} $0 >= 0
    ; The command prompt would read %...% in the path as a variable.
    ${LOG} "kept $EXEPATH: its path holds a % sign"
    Return
  ${EndIf}
  StrCpy $1 '"$SYSDIR\cmd.exe" /d /v:off /q /c for /l %n in (1,1,120) do (del /f /q "$EXEPATH" \
    >nul 2>&1 & if not exist "$EXEPATH" (rd "$EXEDIR" >nul 2>&1 & exit) & \
    ping -n 2 127.0.0.1 >nul 2>&1)'
  StrCpy $2 $SYSDIR
  System::Call '*(i 104, &l100) p .r3'  ; STARTUPINFOW
  System::Call '*(p, p, i, i) p .r4'    ; PROCESS_INFORMATION
  ; CREATE_NO_WINDOW, in a folder that is not the one to remove.
  System::Call 'kernel32::CreateProcessW(p 0, w r1, p 0, p 0, i 0, i 0x08000000, p 0, w r2, \
    p r3, p r4) i .r0'
  ${If} $0 <> 0
    System::Call '*$4(p .r5, p .r6)'
    System::Call 'kernel32::CloseHandle(p r5)'
    System::Call 'kernel32::CloseHandle(p r6)'
  ${Else}
    ${LOG} "could not start the removal of $EXEPATH"
  ${EndIf}
  System::Free $3
  System::Free $4
FunctionEnd
