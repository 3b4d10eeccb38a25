; What the setup and the uninstaller share: the product's names, the run log,
; paths and the checks of a folder, and the end of a run that failed.
;
; The including script defines LOG_WHO (who writes the log lines, e.g.
; "setup 10.86") and CAPTION (its window title) first.

!define PRODUCT "Velmo Books"
; As in the launcher's version block (resources/launcher.rc).
!define PUBLISHER "Velmo Software"
!define COPYRIGHT "Copyright (C) 2026 Velmo Software"
; The support address as the launcher quotes it (launcher/constants.h).
!define SUPPORT_ADDRESS "support@velmobooks.com"
!define WEBSITE "https://velmobooks.com"
!define COMMENTS "${WEBSITE} - ${SUPPORT_ADDRESS}"
!define LAUNCHER_EXE "Velmo Books.exe"
!define UNINSTALLER_EXE "Uninstall Velmo Books.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
; The folder whose data\ holds the books that the last uninstall kept, so that
; a later setup finds them again; in the user's registry, since the Apps and
; features entry goes with the uninstall.
!define LEFT_BOOKS_KEY "Software\${PRODUCT}"
!define LEFT_BOOKS_VALUE "BooksLeftIn"
; The program files an upgrade replaced, kept until the new version has
; answered once (keep_previous.nsh), and the folders of a set being made or replaced.
!define KEPT_DIR "$INSTDIR\previous"
!define KEPT_PARTIAL "$INSTDIR\previous.partial"
!define KEPT_OLD "$INSTDIR\previous.old"
; One log for every run of the setup and the uninstaller, appended: what IT
; reads when a silent run ends with exit code 2.
!define LOG_FILE "$TEMP\${PRODUCT} Setup.log"

!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh

Var Failed ; 1 once the run has failed: the finish of the run logs exit code 2
Var Ended  ; 1 once the run's last line, "finished, exit code N", is logged
Var Done   ; 1 once the work of the run's section is done

; --- the run log ------------------------------------------------------------------

; Appends "<local time> <LOG_WHO>: <text>" to the log, in UTF-8, the text on
; one line. A log that cannot be written never stops the run.
!macro LOG TEXT
  Push "${TEXT}"
  Call Log
!macroend
!define LOG "!insertmacro LOG"

Function Log
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  ; One line per step: line breaks in a message become spaces, and what stood
  ; alone before one (a folder, an example) gets a full stop, so that it never
  ; runs into the next sentence.
  StrCpy $1 ""
  StrCpy $2 0
  ${Do}
    StrCpy $3 $0 1 $2
    ${IfThen} $3 == "" ${|} ${ExitDo} ${|}
    ${If} $3 == "$\r"
    ${OrIf} $3 == "$\n"
      StrCpy $4 $1 1 -1
      ${If} $1 != ""
      ${AndIf} $4 != " "
        ; A closing quote or bracket ends a sentence when what it closes does.
        ${If} $4 == '"'
        ${OrIf} $4 == ")"
          StrCpy $4 $1 1 -2
        ${EndIf}
        ${If} $4 != "."
        ${AndIf} $4 != ":"
        ${AndIf} $4 != "!"
        ${AndIf} $4 != "?"
          StrCpy $1 "$1."
        ${EndIf}
        StrCpy $1 "$1 "
      ${EndIf}
    ${Else}
      StrCpy $1 "$1$3"
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
  ${GetTime} "" "L" $2 $3 $4 $5 $6 $7 $5
  StrCpy $0 "$4-$3-$2 $6:$7:$5 ${LOG_WHO}: $1$\r$\n"
  StrCpy $1 "${LOG_FILE}"
  ; FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, every sharing, OPEN_ALWAYS: lines
  ; of two runs never mix. A link is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT)
  ; and then left alone, as is a file with a second name (a hard link): %TEMP%
  ; may be a folder where others can make files (C:\Windows\Temp, when the
  ; setup runs as SYSTEM), and the lines go nowhere but into this log.
  System::Call 'kernel32::CreateFileW(w r1, i 0x84, i 7, p 0, i 4, i 0x00200080, p 0) p .r2'
  ${If} $2 P<> -1
    System::Call '*(&i52) p .r6' ; BY_HANDLE_FILE_INFORMATION
    System::Call 'kernel32::GetFileInformationByHandle(p r2, p r6) i .r3'
    ; dwFileAttributes, then nNumberOfLinks after the times, volume and size
    System::Call '*$6(i .r4, i, i, i, i, i, i, i, i, i, i .r5)'
    System::Free $6
    IntOp $4 $4 & 0x400 ; FILE_ATTRIBUTE_REPARSE_POINT
    ${If} $3 <> 0
    ${AndIf} $4 = 0
    ${AndIf} $5 = 1
      System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r0, i -1, p 0, i 0, p 0, \
        p 0) i .r3'
      System::Alloc $3
      Pop $4
      System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r0, i -1, p r4, i r3, p 0, \
        p 0) i .r3'
      IntOp $3 $3 - 1 ; without the closing NUL
      System::Call 'kernel32::WriteFile(p r2, p r4, i r3, *i .r5, p 0)'
      System::Free $4
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r2)'
  ${EndIf}
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Logs how the run ends, with its exit code: the run's last line, once.
Function LogEnd
  ${IfThen} $Ended = 1 ${|} Return ${|}
  StrCpy $Ended 1
  Push $0
  GetErrorLevel $0
  ${If} $Failed = 1
    StrCpy $0 2
  ${ElseIf} $0 < 0
    StrCpy $0 0
  ${EndIf}
  ${LOG} "finished, exit code $0"
  Pop $0
FunctionEnd

; Cancel, once the person has confirmed it: exit code 1, and the run's last line.
Function LogCancel
  ${LOG} "cancelled by the user"
  SetErrorLevel 1
  Call LogEnd
FunctionEnd

; Whatever way the window closes, the run ends with its last line: a way out
; that none of the others logged (there should be none) ends with exit code 1,
; as a cancel does, since the work was not done.
Function .onGUIEnd
  ${If} $Ended != 1
  ${AndIf} $Done != 1
    ${LOG} "the window closed before the work was done"
    SetErrorLevel 1
    Call LogEnd
  ${EndIf}
FunctionEnd

; --- folders ----------------------------------------------------------------------

; Removes a folder of the install with everything in it; a link (a junction, a
; symbolic link) only as a link, never what it points to. Changes $0 and $1.
!macro VELMO_REMOVE_TREE PATH
  StrCpy $1 "${PATH}"
  System::Call 'kernel32::GetFileAttributesW(w r1) i .r0'
  ${If} $0 <> -1
    IntOp $0 $0 & 0x400 ; FILE_ATTRIBUTE_REPARSE_POINT
    ${If} $0 <> 0
      RMDir "$1"
    ${Else}
      RMDir /r "$1"
    ${EndIf}
  ${EndIf}
!macroend

; --- the window --------------------------------------------------------------------

; The title bar without the empty page subtitle the pages add after it.
Function ShowCaption
  SendMessage $HWNDPARENT ${WM_SETTEXT} 0 "STR:${CAPTION}"
FunctionEnd

; --- text -------------------------------------------------------------------------

; Where the text $2 first occurs in the text $1, letter case aside: $0 = its
; position, or -1.
Function Find
  Push $3
  Push $4
  Push $5
  StrCpy $0 -1
  StrLen $3 $2
  StrCpy $4 0
  ${Do}
    StrCpy $5 $1 $3 $4
    ${IfThen} $5 == "" ${|} ${ExitDo} ${|}
    ${If} $5 == $2 ; StrCmp ignores case
      StrCpy $0 $4
      ${ExitDo}
    ${EndIf}
    IntOp $4 $4 + 1
  ${Loop}
  Pop $5
  Pop $4
  Pop $3
FunctionEnd

; --- paths -------------------------------------------------------------------------

; The full, clean form of the path on the stack (no "." or "..", no doubled or
; trailing backslash but the one of a drive's root), back on the stack; ""
; when it is no full path of a drive or a share, or holds a character no
; Windows path may hold.
Function NormalPath
  Exch $0
  Push $1
  Push $2
  Push $3
  StrCpy $1 $0 2 1
  StrCpy $2 $0 2
  ${If} $1 == ":\"
  ${OrIf} $1 == ":/"
    StrCpy $3 3 ; the characters from here on are checked
  ${ElseIf} $2 == "\\"
    StrCpy $1 $0 1 2
    ${IfThen} $1 == "?" ${|} StrCpy $0 "" ${|}
    ${IfThen} $1 == "." ${|} StrCpy $0 "" ${|}
    StrCpy $3 2
  ${Else}
    StrCpy $0 ""
  ${EndIf}
  ${If} $0 != ""
    ; Beyond the drive: none of : * ? " < > |
    ${Do}
      StrCpy $1 $0 1 $3
      ${IfThen} $1 == "" ${|} ${ExitDo} ${|}
      ${If} $1 == ":"
      ${OrIf} $1 == "*"
      ${OrIf} $1 == "?"
      ${OrIf} $1 == '"'
      ${OrIf} $1 == "<"
      ${OrIf} $1 == ">"
      ${OrIf} $1 == "|"
        StrCpy $0 ""
        ${ExitDo}
      ${EndIf}
      IntOp $3 $3 + 1
    ${Loop}
  ${EndIf}
  ${If} $0 != ""
    System::Call 'kernel32::GetFullPathNameW(w r0, i ${NSIS_MAX_STRLEN}, w .r1, p 0) i .r2'
    ${If} $2 = 0
    ${OrIf} $2 >= ${NSIS_MAX_STRLEN}
      StrCpy $0 ""
    ${Else}
      StrCpy $0 $1
      ${Do}
        StrCpy $1 $0 1 -1
        StrLen $2 $0
        ${IfThen} $1 != "\" ${|} ${ExitDo} ${|}
        StrCpy $1 $0 1 -2
        ${IfThen} $1 == ":" ${|} ${ExitDo} ${|} ; "C:\" keeps its backslash
        ${IfThen} $2 <= 1 ${|} ${ExitDo} ${|}
        StrCpy $0 $0 -1
      ${Loop}
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; The user's SID as text ("S-1-5-21-..."), on the stack; "" when it cannot be read.
Function UserSid
  Push $R0
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $R0 ""
  System::Call 'advapi32::OpenProcessToken(p -1, i 8, *p .r1) i .r0' ; TOKEN_QUERY
  ${If} $0 <> 0
    System::Call '*(&i256) p .r2'
    System::Call 'advapi32::GetTokenInformation(p r1, i 1, p r2, i 256, *i .r3) i .r0' ; TokenUser
    ${If} $0 <> 0
      System::Call '*$2(p .r3)'
      System::Call 'advapi32::ConvertSidToStringSidW(p r3, *p .r0) i .r3'
      ${If} $3 <> 0
        System::Call 'kernel32::lstrcpynW(w .R0, p r0, i ${NSIS_MAX_STRLEN})'
        System::Call 'kernel32::LocalFree(p r0)'
      ${EndIf}
    ${EndIf}
    System::Free $2
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
  Exch $R0
FunctionEnd

; --- failures ----------------------------------------------------------------------

; Ends a section that failed, with exit code 2: the reason (on the stack) goes
; to the log and, unless silent, into a box; only once the box is answered does
; the launcher that this run stopped start again, in the background. Then the
; run ends: a page that could only say the same again, with nothing left to do
; on it but "Cancel", would help nobody.
Function FailSection
  Exch $0
  StrCpy $Failed 1
  ${LOG} "failed: $0"
  MessageBox MB_OK|MB_ICONSTOP "$0" /SD IDOK
  Call RestartLauncher
  Call LogEnd
  SetErrorLevel 2
  Quit
FunctionEnd
