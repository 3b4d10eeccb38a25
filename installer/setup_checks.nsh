; What the setup checks before it changes anything: the folder asked for with
; /D=, the install already there and its version; and how it prepares the
; folder it installs into.

Var GivenFolder ; 1 when /D= named the folder

; Ends the run with exit code 2: the reason (on the stack) in the log, then in a
; box unless silent, and the run stops. From .onInit, before any page shows.
Function Refuse
  Exch $0
  StrCpy $Failed 1
  ${LOG} "refused: $0"
  MessageBox MB_OK|MB_ICONSTOP "$0" /SD IDOK
  Call LogEnd
  SetErrorLevel 2
  Pop $0
  Quit
FunctionEnd
!macro REFUSE TEXT
  Push "${TEXT}"
  Call Refuse
!macroend
!define REFUSE "!insertmacro REFUSE"


; /D= works only last on the command line, unquoted and in capitals: the setup
; tool then takes it out of $CMDLINE, silently ignores any other form, and puts
; its own default folder in the place of one it finds no good. A /D= still in
; $CMDLINE was ignored, so the run stops rather than install somewhere else;
; the folder of one that was taken is read from the command line as it came,
; and must be a full path with nothing after it.
Function CheckFolderArgument
  StrCpy $1 $CMDLINE
  StrCpy $2 "/D="
  Call Find
  ${If} $0 >= 0
    ${REFUSE} "The folder given with /D= cannot be used: /D= must come last on the command \
      line, unquoted even when the path holds spaces, for example$\r$\n$\r$\n\
      $\"${PRODUCT} Setup ${VERSION}.exe$\" /S /D=C:\Users\Name\${PRODUCT}$\r$\n$\r$\n\
      Nothing was installed."
  ${EndIf}
  System::Call 'kernel32::GetCommandLineW() w .r1'
  StrCpy $2 " /D="
  Call Find
  StrCpy $GivenFolder 0
  ${If} $0 >= 0
    StrCpy $GivenFolder 1
    IntOp $0 $0 + 4
    StrCpy $3 $1 "" $0 ; the folder as given
    StrCpy $1 $3
    StrCpy $2 " /"
    Call Find
    ${If} $0 >= 0
      ${REFUSE} "The folder given with /D= cannot be used: /D= must come last on the command \
        line, and $\"$3$\" is not a folder. Nothing was installed."
    ${EndIf}
    Push $3
    Call NormalPath
    Pop $0
    ${If} $0 == ""
      ${REFUSE} "The folder given with /D= cannot be used: $\"$3$\" is not the full path of a \
        folder. Nothing was installed."
    ${EndIf}
    StrCpy $INSTDIR $0
  ${EndIf}
FunctionEnd

; $Installed = the folder of the install that the Apps and features entry names,
; when that folder is still there; its version in $InstalledVersion.
Function FindInstall
  StrCpy $Installed ""
  ReadRegStr $0 HKCU "${UNINST_KEY}" "InstallLocation"
  ${If} $0 != ""
    Push $0
    Call NormalPath
    Pop $1
    ${If} $1 != ""
    ${AndIf} ${FileExists} "$1\*.*"
      StrCpy $Installed $1
      ReadRegStr $InstalledVersion HKCU "${UNINST_KEY}" "DisplayVersion"
      ${LOG} "found ${PRODUCT} $InstalledVersion installed in $Installed"
    ${Else}
      ${LOG} "the Apps and features entry names $0, which is no folder any more"
    ${EndIf}
  ${EndIf}
FunctionEnd

; $0 = 1 when $1 is a version: numbers joined by single dots.
Function IsVersion
  Push $2
  Push $3
  Push $4
  StrCpy $0 0
  StrCpy $3 "." ; the character before
  StrCpy $4 0
  ${Do}
    StrCpy $2 $1 1 $4
    ${If} $2 == ""
      ${IfThen} $3 != "." ${|} StrCpy $0 1 ${|}
      ${ExitDo}
    ${EndIf}
    ${If} $2 == "."
      ${IfThen} $3 == "." ${|} ${ExitDo} ${|}
    ${Else}
      IntOp $3 $2 + 0 ; a digit stays itself
      ${IfThen} $3 != $2 ${|} ${ExitDo} ${|}
    ${EndIf}
    StrCpy $3 $2
    IntOp $4 $4 + 1
  ${Loop}
  Pop $4
  Pop $3
  Pop $2
FunctionEnd

; Over an install: never a second one elsewhere, never an older version.
Function CheckUpgrade
  ${If} $GivenFolder = 1
  ${AndIf} $INSTDIR != $Installed ; StrCmp ignores case, as paths do
    ${REFUSE} "${PRODUCT} is installed in $Installed, with its books. The setup upgrades it \
      there and installs no second copy in $INSTDIR.$\r$\n$\r$\nRun the setup without /D=, or \
      uninstall ${PRODUCT} first (its books stay in $Installed\data). Nothing was changed."
  ${EndIf}
  StrCpy $1 $InstalledVersion
  Call IsVersion
  ${If} $0 = 0
    ; An entry without its version: the installed launcher's own version block tells.
    ClearErrors
    GetDLLVersion "$Installed\${LAUNCHER_EXE}" $2 $3
    ${If} ${Errors}
      ${REFUSE} "The setup cannot tell which version of ${PRODUCT} is installed in $Installed, \
        and so whether version ${VERSION} may replace it. Nothing was changed."
    ${EndIf}
    IntOp $4 $2 >> 16
    IntOp $2 $2 & 0xFFFF
    StrCpy $InstalledVersion "$4.$2"
    ${LOG} "the installed launcher is version $InstalledVersion"
  ${EndIf}
  ${VersionCompare} $InstalledVersion ${VERSION} $0
  ${If} $0 = 1
    ${REFUSE} "${PRODUCT} $InstalledVersion is installed in $Installed: a newer version than \
      this setup's ${VERSION}, which may not read books that the newer version has changed. \
      Nothing was changed.$\r$\n$\r$\nTo use ${PRODUCT} ${VERSION}, ask its supplier how to go \
      back to it with your books."
  ${EndIf}
FunctionEnd

; Makes $INSTDIR and gives it an access list of its own: the user, SYSTEM and
; the Administrators may change it, nobody else may even read it; every file
; inside inherits that, the books too. A folder such as C:\Velmo Books would
; otherwise keep what C:\ grants every user: changing the program, whose code
; then runs as this user. $R0 = "" when done, else why not.
Function PrepareFolder
  StrCpy $R0 ""
  StrCpy $4 0 ; 1 when this run made the folder
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    ClearErrors
    CreateDirectory "$INSTDIR"
    ${If} ${Errors}
      StrCpy $R0 "The setup could not make the folder $INSTDIR."
      Return
    ${EndIf}
    StrCpy $4 1
  ${EndIf}
  Call UserSid
  Pop $0
  StrCpy $3 -1
  ${If} $0 != ""
    StrCpy $1 "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;$0)"
    System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w r1, i 1, \
      *p .r2, p 0) i .r3'
    ${If} $3 <> 0
      System::Call 'advapi32::GetSecurityDescriptorDacl(p r2, *i .r5, *p .r6, *i .r7)'
      StrCpy $5 "$INSTDIR"
      ; SE_FILE_OBJECT; DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION
      System::Call 'advapi32::SetNamedSecurityInfoW(w r5, i 1, i 0x80000004, p 0, p 0, p r6, \
        p 0) i .r3'
      System::Call 'kernel32::LocalFree(p r2)'
    ${Else}
      StrCpy $3 -1
    ${EndIf}
  ${EndIf}
  ${If} $3 <> 0
    StrCpy $R0 "The setup could not keep other users of this computer from changing the \
      folder $INSTDIR (error $3)."
    ${IfThen} $4 = 1 ${|} RMDir "$INSTDIR" ${|}
  ${Else}
    ${LOG} "access list of $INSTDIR: $1"
  ${EndIf}
FunctionEnd

; Whether the folder $INSTDIR may take the program: $R0 = "" when it is missing,
; empty, an install of Velmo Books, or the data folder that an uninstall left
; there; otherwise why not. Anything else there is someone else's, which the
; setup would overwrite and the uninstaller later delete.
Function CheckFolder
  Push $0
  Push $1
  Push $2
  StrCpy $R0 ""
  ${If} ${FileExists} "$INSTDIR"
  ${AndIfNot} ${FileExists} "$INSTDIR\*.*"
    StrCpy $R0 "$INSTDIR is a file, not a folder."
  ${ElseIfNot} ${FileExists} "$INSTDIR\${LAUNCHER_EXE}"
  ${AndIfNot} ${FileExists} "$INSTDIR\${UNINSTALLER_EXE}"
    ; Neither program: only an empty folder, or one holding nothing but the books.
    StrCpy $2 "" ; the first entry of the folder
    FindFirst $0 $1 "$INSTDIR\*.*"
    ${DoWhile} $1 != ""
      ${If} $1 != "."
      ${AndIf} $1 != ".."
        ${If} $1 != "data"
        ${OrIfNot} ${FileExists} "$INSTDIR\data\launcher.log"
          StrCpy $2 $1
          ${ExitDo}
        ${EndIf}
      ${EndIf}
      FindNext $0 $1
    ${Loop}
    FindClose $0
    ${If} $2 != ""
      StrCpy $R0 "The folder $INSTDIR already holds files of another program (such as $2), \
        which the setup would overwrite. Choose an empty folder, or the folder of an \
        install of ${PRODUCT}."
    ${EndIf}
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
