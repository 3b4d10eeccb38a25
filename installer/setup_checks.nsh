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
    StrCpy $2 $1 3 $0
    ${If} $2 S== "/d="
      ${REFUSE} "The folder given with /d= cannot be used: the setup takes a folder only from \
        /D= in capital letters, last on the command line and unquoted even when the path holds \
        spaces, for example:$\r$\n$\r$\n$\"${PRODUCT} Setup ${VERSION}.exe$\" /S \
        /D=C:\Users\Name\${PRODUCT}$\r$\n$\r$\nNothing was installed."
    ${EndIf}
    ${REFUSE} "The folder given with /D= cannot be used: /D= must come last on the command \
      line, unquoted even when the path holds spaces, for example:$\r$\n$\r$\n\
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

; $LeftBooks = the folder whose data\ holds the books that the last uninstall
; kept (the uninstaller names it in the user's registry), when they are still
; there and the folder may take the program; otherwise "".
Function FindLeftBooks
  StrCpy $LeftBooks ""
  ReadRegStr $0 HKCU "${LEFT_BOOKS_KEY}" "${LEFT_BOOKS_VALUE}"
  ClearErrors
  ${IfThen} $0 == "" ${|} Return ${|}
  Push $0
  Call NormalPath
  Pop $1
  ${If} $1 == ""
  ${OrIfNot} ${FileExists} "$1\data\app.db"
    ${LOG} "the books that an uninstall left in $0\data are not there any more"
    Return
  ${EndIf}
  Push $INSTDIR
  StrCpy $INSTDIR $1
  Call CheckFolder
  Pop $INSTDIR
  ${If} $R0 != ""
    ${LOG} "the books that an uninstall left are in $1\data, but the setup cannot install \
      there: $R0"
    StrCpy $R0 ""
    Return
  ${EndIf}
  StrCpy $LeftBooks $1
  ${LOG} "found the books that an uninstall left in $1\data"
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

; Makes $INSTDIR, or takes the folder that is there, and gives it an access
; list of its own and the user as its owner: the user, SYSTEM and the
; Administrators may change it, nobody else may even read it; every file
; inside inherits that, the books too. A folder such as C:\Velmo Books would
; otherwise keep what C:\ grants every user: changing the program, whose code
; then runs as this user. A new folder gets all that in the call that makes
; it, so it is never open to others for a moment. A folder that was there is
; taken only when it, and everything in it, belongs to the user, SYSTEM or the
; Administrators: another owner could change its access list back at any
; time. It is checked again once the list is set, when nobody else can add
; anything any more. $R0 = "" when done, else why not and what was changed.
Function PrepareFolder
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $R0 ""
  StrCpy $4 0 ; 1 when this run made the folder
  Call UserSid
  Pop $0
  StrCpy $3 0
  ${If} $0 != ""
    StrCpy $1 "O:$0D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;$0)"
    System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w r1, i 1, \
      *p .r2, p 0) i .r3'
  ${EndIf}
  ${If} $3 = 0
    StrCpy $R0 "The setup could not keep other users of this computer from changing the \
      folder $INSTDIR: it cannot tell which account runs it."
    Goto done
  ${EndIf}

  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    ; The folders above it as any folder is made; the folder itself with its descriptor.
    ${GetParent} "$INSTDIR" $5
    ${IfNot} ${FileExists} "$5\*.*"
      CreateDirectory "$5"
    ${EndIf}
    ; SECURITY_ATTRIBUTES: nLength, the descriptor (8-aligned), bInheritHandle
    System::Call '*(i 24, i 0, p r2, i 0, i 0) p .r6'
    StrCpy $5 "$INSTDIR"
    System::Call 'kernel32::CreateDirectoryW(w r5, p r6) i .r3 ?e'
    Pop $5 ; the last error
    System::Free $6
    ${If} $3 <> 0
      StrCpy $4 1
    ${ElseIf} $5 <> 183 ; ERROR_ALREADY_EXISTS: made in the meantime, and checked below
      StrCpy $R0 "The setup could not make the folder $INSTDIR (error $5)."
    ${EndIf}
  ${EndIf}

  ${If} $R0 == ""
  ${AndIf} $4 = 0
    Call CheckOwners
    ${If} $R0 == ""
      System::Call 'advapi32::GetSecurityDescriptorDacl(p r2, *i .r5, *p .r6, *i .r3)'
      StrCpy $5 "$INSTDIR"
      ; SE_FILE_OBJECT; DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION
      System::Call 'advapi32::SetNamedSecurityInfoW(w r5, i 1, i 0x80000004, p 0, p 0, p r6, \
        p 0) i .r3'
      ${If} $3 = 0
        ; Then the owner (OWNER_SECURITY_INFORMATION), which the new list lets the user set.
        System::Call 'advapi32::GetSecurityDescriptorOwner(p r2, *p .r6, *i .r5)'
        StrCpy $5 "$INSTDIR"
        System::Call 'advapi32::SetNamedSecurityInfoW(w r5, i 1, i 1, p r6, p 0, p 0, p 0) i .r3'
      ${EndIf}
      ${If} $3 <> 0
        StrCpy $R0 "The setup could not keep other users of this computer from changing the \
          folder $INSTDIR (error $3)."
      ${Else}
        ; What came in before the list was set.
        Call CheckOwners
        ${If} $R0 != ""
          StrCpy $R0 "$R0 Nothing was installed; only the access list of the folder was changed."
          StrCpy $4 2 ; said what was changed
        ${EndIf}
      ${EndIf}
    ${EndIf}
  ${EndIf}
  System::Call 'kernel32::LocalFree(p r2)'
  ${If} $R0 == ""
    ${LOG} "access list and owner of $INSTDIR: $1"
  ${EndIf}
  done:
  ${If} $R0 != ""
  ${AndIf} $4 <> 2
    StrCpy $R0 "$R0 Nothing was changed."
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; $R0 = "" when $INSTDIR and everything in it, at any depth, belong to the user,
; SYSTEM or the Administrators; otherwise why not, also when an owner cannot be
; read. A link (a junction, a symbolic link) counts as itself, and what it
; points to is not looked at. The folders still to look into wait on the stack.
Function CheckOwners
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $R0 ""
  Call UserSid
  Pop $6
  ${If} $6 == ""
    StrCpy $R0 "The setup cannot tell which account runs it, and so who may own $INSTDIR."
  ${EndIf}
  Push "|" ; the end of the list: no path holds a |
  Push "$INSTDIR"
  ${Do}
    Pop $1
    ${IfThen} $1 == "|" ${|} ${ExitDo} ${|}
    ${IfThen} $R0 != "" ${|} ${Continue} ${|} ; a finding: the rest only leaves the stack
    Push $1
    Call OwnerOf
    Pop $2
    ${If} $2 == ""
      StrCpy $R0 "The setup cannot tell who owns $1."
      ${Continue}
    ${EndIf}
    ${If} $2 != $6
    ${AndIf} $2 != "S-1-5-18"     ; SYSTEM
    ${AndIf} $2 != "S-1-5-32-544" ; the Administrators
      Push $2
      Call AccountName
      Pop $3
      StrCpy $R0 "$1 belongs to another account of this computer ($3), which could change \
        the program there and read your books. Choose another folder, or have an \
        administrator make you its owner."
      ${Continue}
    ${EndIf}
    System::Call 'kernel32::GetFileAttributesW(w r1) i .r3'
    ${If} $3 = -1
      StrCpy $R0 "The setup cannot tell who owns $1."
      ${Continue}
    ${EndIf}
    IntOp $4 $3 & 0x410 ; FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT
    ${If} $4 = 0x10
      ClearErrors
      FindFirst $4 $5 "$1\*"
      ${If} ${Errors}
        StrCpy $R0 "The setup cannot tell who owns what is in $1."
      ${EndIf}
      ${DoWhile} $5 != ""
        ${If} $5 != "."
        ${AndIf} $5 != ".."
          Push "$1\$5"
        ${EndIf}
        FindNext $4 $5
      ${Loop}
      FindClose $4
    ${EndIf}
  ${Loop}
  ClearErrors
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; The owner of the file or folder on the stack, a link as itself, as a SID in
; text, back on the stack; "" when it cannot be read.
Function OwnerOf
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $R0
  StrCpy $R0 ""
  ; READ_CONTROL, every sharing, OPEN_EXISTING,
  ; FILE_FLAG_BACKUP_SEMANTICS (a folder too) | FILE_FLAG_OPEN_REPARSE_POINT
  System::Call 'kernel32::CreateFileW(w r0, i 0x20000, i 7, p 0, i 3, i 0x02200000, p 0) p .r1'
  ${If} $1 P<> -1
    ; SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION
    System::Call 'advapi32::GetSecurityInfo(p r1, i 1, i 1, *p .r2, p 0, p 0, p 0, *p .r3) i .r4'
    ${If} $4 = 0
      System::Call 'advapi32::ConvertSidToStringSidW(p r2, *p .r2) i .r4'
      ${If} $4 <> 0
        System::Call 'kernel32::lstrcpynW(w .R0, p r2, i ${NSIS_MAX_STRLEN})'
        System::Call 'kernel32::LocalFree(p r2)'
      ${EndIf}
      System::Call 'kernel32::LocalFree(p r3)'
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  StrCpy $0 $R0
  Pop $R0
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; The name of the account whose SID (text) is on the stack, "DOMAIN\name", or
; the SID itself when Windows cannot name it; back on the stack.
Function AccountName
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  System::Call 'advapi32::ConvertStringSidToSidW(w r0, *p .r1) i .r2'
  ${If} $2 <> 0
    System::Call 'advapi32::LookupAccountSidW(p 0, p r1, w .r3, *i ${NSIS_MAX_STRLEN}, \
      w .r4, *i ${NSIS_MAX_STRLEN}, *i .r2) i .r2'
    ${If} $2 <> 0
    ${AndIf} $3 != ""
      StrCpy $0 "$3, $0"
      ${IfThen} $4 != "" ${|} StrCpy $0 "$4\$0" ${|}
    ${EndIf}
    System::Call 'kernel32::LocalFree(p r1)'
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Whether the folder $INSTDIR may take the program: $R0 = "" when it is missing,
; empty, an install of Velmo Books, or the data folder that an uninstall left
; there, and all of it is the user's, SYSTEM's or the Administrators';
; otherwise why not. Anything else there is someone else's, which the setup
; would overwrite and the uninstaller later delete.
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
  ${If} $R0 == ""
  ${AndIf} ${FileExists} "$INSTDIR\*.*"
    Call CheckOwners
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
