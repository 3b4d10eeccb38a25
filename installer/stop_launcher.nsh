; Stopping the installed launcher before its files are replaced or removed, and
; starting it again, never with administrator rights.
;
; A tray program that still runs keeps its executable in use: Windows (and
; Wine, which behaves the same) refuses to open a running image for writing
; (ERROR_SHARING_VIOLATION) or to delete it (ERROR_ACCESS_DENIED), although it
; lets it be renamed. Extracting over such a file fails half-way through the
; files, so nothing is replaced until every file can be written.
;
; "--stop" signals the quit event of the user's session, which whatever launcher
; is running obeys, of this folder or of another: it is sent only when the
; running launcher (the one with the tray window) is this folder's.

; "--stop" itself waits up to 15 s for the server's port to close.
!define STOP_LIMIT_MS 30000
; Once no launcher of the folder runs, its files are free at once: what still
; holds one after this is another program.
!define FREE_LIMIT_MS 5000

Var WasRunning ; 1 when this run stopped the folder's launcher: it starts again afterwards
Var StopFault  ; after StopLauncher: "" when all is free, else "launcher" or "files"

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

; $R9 = 1 when the process with the id in $R9 runs "$INSTDIR\${LAUNCHER_EXE}", else 0.
Function IsLauncherOfFolder
  Push $0
  Push $1
  Push $2
  System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i R9) p .r0' ; QUERY_LIMITED_INFORMATION
  StrCpy $R9 0
  ${If} $0 P<> 0
    System::Call 'kernel32::QueryFullProcessImageNameW(p r0, i 0, w .r1, \
      *i ${NSIS_MAX_STRLEN}) i .r2'
    System::Call 'kernel32::CloseHandle(p r0)'
    ${If} $2 <> 0
    ${AndIf} $1 == "$INSTDIR\${LAUNCHER_EXE}" ; StrCmp ignores case, as paths do
      StrCpy $R9 1
    ${EndIf}
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; $R9 = 1 when any process runs "$INSTDIR\${LAUNCHER_EXE}" (the tray launcher, a
; "--backup" or a "--stop"), else 0.
Function LauncherRunning
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $4 0
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r0' ; TH32CS_SNAPPROCESS
  ${If} $0 P<> -1
    ; PROCESSENTRY32W as laid out for 64 bits: 568 bytes, the heap id 8-aligned.
    System::Call '*(i 568, i, i, i, p, i, i, i, i, i, &w260, i) p .r1'
    System::Call 'kernel32::Process32FirstW(p r0, p r1) i .r2'
    ${DoWhile} $2 <> 0
      System::Call '*$1(i, i, i .r3, i, p, i, i, i, i, i, &w260 .r2)'
      ${If} $2 == "${LAUNCHER_EXE}"
        StrCpy $R9 $3
        Call IsLauncherOfFolder
        ${If} $R9 = 1
          StrCpy $4 1
          ${ExitDo}
        ${EndIf}
      ${EndIf}
      System::Call 'kernel32::Process32NextW(p r0, p r1) i .r2'
    ${Loop}
    System::Free $1
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  StrCpy $R9 $4
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; $R9 = 1 when the running launcher, the one whose tray window shows, is this
; folder's, else 0.
Function RunningLauncherIsOurs
  Push $0
  FindWindow $0 "VelmoBooksTray"
  StrCpy $R9 0
  ${If} $0 P<> 0
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .R9)'
    Call IsLauncherOfFolder
  ${EndIf}
  Pop $0
FunctionEnd

; $R9 = 1 when every program file of $INSTDIR can be opened for writing.
Function ProgramFilesFree
  Push $0
  StrCpy $R9 1
  !insertmacro _VELMO_CHECK_WRITABLE "$INSTDIR\${LAUNCHER_EXE}"
  !insertmacro _VELMO_CHECK_WRITABLE "$INSTDIR\runtime\node.exe"
  !insertmacro _VELMO_CHECK_WRITABLE "$INSTDIR\run.js"
  !insertmacro _VELMO_CHECK_WRITABLE "$INSTDIR\backup.js"
  ; Not the running uninstaller's own file, which goes only after it has ended.
  ${If} "$INSTDIR\${UNINSTALLER_EXE}" != $EXEPATH
    !insertmacro _VELMO_CHECK_WRITABLE "$INSTDIR\${UNINSTALLER_EXE}"
  ${EndIf}
  Pop $0
  ClearErrors
FunctionEnd

; Waits until no launcher of $INSTDIR runs and, with `FILES` 1, its files are
; free too, at most `LIMIT` ms. $R9 = 1 when that came.
!macro _VELMO_WAIT_FREE LIMIT FILES
  StrCpy $0 0
  ${Do}
    Call LauncherRunning
    ${If} $R9 = 0
      StrCpy $R9 1
      ${IfThen} ${FILES} = 1 ${|} Call ProgramFilesFree ${|}
      ${IfThen} $R9 = 1 ${|} ${ExitDo} ${|}
    ${EndIf}
    ${If} $0 >= ${LIMIT}
      StrCpy $R9 0
      ${ExitDo}
    ${EndIf}
    Sleep 250
    IntOp $0 $0 + 250
  ${Loop}
!macroend

; Asks the launcher of $INSTDIR to stop, if it is the running one, and waits
; until no launcher of that folder runs and its files are free. $WasRunning = 1
; when it was running; $StopFault = "" when all is free, "launcher" when a
; launcher of the folder still runs, "files" when another program holds a file.
Function StopLauncher
  Push $0
  Push $R9
  StrCpy $StopFault ""
  Call RunningLauncherIsOurs
  StrCpy $WasRunning $R9
  ${If} $WasRunning = 1
    ${LOG} "stopping the running launcher of $INSTDIR"
    DetailPrint "Stopping ${PRODUCT}..."
    ; The "--stop" process is a launcher of this folder too: the wait covers it.
    Push "--stop"
    Call StartLauncher
    ${IfNot} ${Errors}
      !insertmacro _VELMO_WAIT_FREE ${STOP_LIMIT_MS} 0
    ${EndIf}
  ${EndIf}
  !insertmacro _VELMO_WAIT_FREE ${FREE_LIMIT_MS} 1
  ${If} $R9 = 0
    Call LauncherRunning
    ${If} $R9 = 1
      StrCpy $StopFault "launcher"
      ${LOG} "a launcher of $INSTDIR still runs"
    ${Else}
      StrCpy $StopFault "files"
      ${LOG} "another program holds files of $INSTDIR"
    ${EndIf}
  ${EndIf}
  ClearErrors
  Pop $R9
  Pop $0
FunctionEnd

; Starts the launcher of $INSTDIR in the background again when this run stopped
; it and nothing runs it now. The error flag when it could not be started.
; With /OPEN (the launcher's own update passes it) it starts with its program
; window instead, once its server answers, and also when it did not run.
Function RestartLauncher
  Push $R9
  Push $0
  ClearErrors
  ${GetParameters} $0
  ${GetOptions} $0 "/OPEN" $0
  ${If} ${Errors}
    ClearErrors
    ${If} $WasRunning = 1
      Call LauncherRunning
      ${If} $R9 = 0
        ${LOG} "starting the launcher again in the background"
        Push "--background"
        Call StartLauncher
      ${EndIf}
    ${EndIf}
  ${Else}
    ClearErrors
    Call LauncherRunning
    ${If} $R9 = 0
      ${LOG} "starting the launcher again with its program window"
      Push ""
      Call StartLauncher
    ${EndIf}
  ${EndIf}
  Pop $0
  Pop $R9
FunctionEnd

; Starts "$INSTDIR\${LAUNCHER_EXE}" with the arguments on the stack, in
; $INSTDIR, as the shortcut does. A setup that has the Administrators' rights
; (run as administrator) never hands them on to the launcher, nor so to its
; server and browser: it starts the launcher with a token of its own less the
; Administrators group (deny only), every privilege but the basic one, and
; medium integrity, whose objects are the user's. The error flag when it did
; not start; it never starts with the setup's rights when that token cannot be
; made.
Function StartLauncher
  Exch $0 ; the arguments
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  StrCpy $0 '"$INSTDIR\${LAUNCHER_EXE}" $0'
  StrCpy $7 0 ; the token to start it with; 0: this process's own
  StrCpy $8 0 ; 1 once a step has failed
  ; TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT
  System::Call 'advapi32::OpenProcessToken(p -1, i 0x8B, *p .r1) i .r2'
  ${If} $2 = 0
    StrCpy $8 1
  ${Else}
    ; Whether this process has the rights of the Administrators: elevated, or an
    ; administrator's without UAC.
    System::Call '*(&i68) p .r5'
    ; BUILTIN\Administrators
    System::Call 'advapi32::CreateWellKnownSid(i 26, p 0, p r5, *i 68) i .r2'
    ${If} $2 <> 0
      System::Call 'advapi32::CheckTokenMembership(p 0, p r5, *i .r3) i .r2'
    ${EndIf}
    System::Free $5
    ${If} $2 = 0
      StrCpy $8 1
    ${ElseIf} $3 <> 0
      Call _RestrictedToken ; $1 in; $7, $8 out
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  ${If} $8 = 0
    System::Call '*(i 104, &l100) p .r3'  ; STARTUPINFOW
    System::Call '*(p, p, i, i) p .r4'    ; PROCESS_INFORMATION
    StrCpy $5 "$INSTDIR"
    ${If} $7 P= 0
      System::Call 'kernel32::CreateProcessW(p 0, w r0, p 0, p 0, i 0, i 0, p 0, w r5, \
        p r3, p r4) i .r2'
    ${Else}
      System::Call 'advapi32::CreateProcessAsUserW(p r7, p 0, w r0, p 0, p 0, i 0, i 0, p 0, \
        w r5, p r3, p r4) i .r2'
    ${EndIf}
    ${If} $2 = 0
      StrCpy $8 1
    ${Else}
      System::Call '*$4(p .r5, p .r6)'
      System::Call 'kernel32::CloseHandle(p r5)'
      System::Call 'kernel32::CloseHandle(p r6)'
    ${EndIf}
    System::Free $3
    System::Free $4
  ${EndIf}
  ${If} $7 P<> 0
    System::Call 'kernel32::CloseHandle(p r7)'
  ${EndIf}
  ${If} $8 = 1
    ${LOG} "could not start $0"
  ${EndIf}
  ClearErrors
  ${IfThen} $8 = 1 ${|} SetErrors ${|}
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; For StartLauncher: $7 = a primary token made from the token $1, without the
; Administrators' rights, or $8 = 1 when that could not be made.
Function _RestrictedToken
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $2 0
  System::Call '*(&i68) p .r3' ; room for a SID
  System::Call 'advapi32::CreateWellKnownSid(i 26, p 0, p r3, *i 68) i .r2' ; BUILTIN\Administrators
  ${If} $2 <> 0
    System::Call '*(p r3, i 0) p .r4' ; one SID_AND_ATTRIBUTES
    ; DISABLE_MAX_PRIVILEGE; the group stays for deny entries only.
    System::Call 'advapi32::CreateRestrictedToken(p r1, i 1, i 1, p r4, i 0, p 0, i 0, p 0, \
      *p .r7) i .r2'
    System::Free $4
  ${EndIf}
  System::Free $3
  ${If} $2 = 0
    StrCpy $7 0
    StrCpy $8 1
  ${EndIf}
  ${If} $8 = 0
    ; Medium integrity, as a program the user starts has.
    System::Call 'advapi32::ConvertStringSidToSidW(w "S-1-16-8192", *p .r3) i .r2'
    ${If} $2 <> 0
      System::Call 'advapi32::GetLengthSid(p r3) i .r5'
      IntOp $5 $5 + 16
      System::Call '*(p r3, i 0x20) p .r4' ; TOKEN_MANDATORY_LABEL, SE_GROUP_INTEGRITY
      System::Call 'advapi32::SetTokenInformation(p r7, i 25, p r4, i r5) i .r2'
      System::Free $4
      System::Call 'kernel32::LocalFree(p r3)'
    ${EndIf}
    ${IfThen} $2 = 0 ${|} StrCpy $8 1 ${|}
  ${EndIf}
  ${If} $8 = 0
    ; What it creates (named events, files) is the user's and SYSTEM's: an
    ; elevated token would give it to the Administrators instead, which a later
    ; launcher without those rights could not open.
    Call UserSid
    Pop $6
    StrCpy $5 "D:(A;;GA;;;SY)(A;;GA;;;$6)"
    System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w r5, i 1, \
      *p .r3, p 0) i .r2'
    ${If} $2 <> 0
      System::Call 'advapi32::GetSecurityDescriptorDacl(p r3, *i .r5, *p .r4, *i .r2) i .r2'
      System::Call '*(p r4) p .r5'
      System::Call 'advapi32::SetTokenInformation(p r7, i 6, p r5, i 8) i .r2' ; default DACL
      System::Free $5
      System::Call 'kernel32::LocalFree(p r3)'
    ${EndIf}
    ${IfThen} $2 = 0 ${|} StrCpy $8 1 ${|}
    ; And owned by the user, where Windows lets the owner be set (Wine does not).
    System::Call 'advapi32::ConvertStringSidToSidW(w r6, *p .r3) i .r2'
    ${If} $2 <> 0
      System::Call '*(p r3) p .r4'
      System::Call 'advapi32::SetTokenInformation(p r7, i 4, p r4, i 8) i .r2' ; TokenOwner
      System::Free $4
      System::Call 'kernel32::LocalFree(p r3)'
    ${EndIf}
  ${EndIf}
  ${If} $8 = 1
    ${If} $7 P<> 0
      System::Call 'kernel32::CloseHandle(p r7)'
    ${EndIf}
    StrCpy $7 0
    ${LOG} "could not make a token without the Administrators' rights"
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
FunctionEnd
