; The setup of Velmo Books: installs the launcher and a server bundle for the
; current user, upgrades over a running launcher, and uninstalls without ever
; touching the data folder (the books, the logs).
;
; Built by scripts/package.sh, which defines:
;   VERSION   the product version, e.g. 10.86 (from the repository's VERSION)
;   LAUNCHER  the launcher executable to install (signed when signing is set up)
;   BUNDLE    a folder holding run.js, backup.js and runtime\node.exe
;   ICON      the launcher's icon (resources/app.ico)
;   OUTFILE   the setup to write
;   SIGN      (optional) a command that signs the file named by its argument

!ifndef VERSION | LAUNCHER | BUNDLE | ICON | OUTFILE
  !error "build the setup with scripts/package.sh"
!endif

!define PRODUCT "Velmo Books"
; As in the launcher's version block (resources/launcher.rc).
!define PUBLISHER "Velmo Software"
!define COPYRIGHT "Copyright (C) 2026 Velmo Software"
!define COMMENTS "https://velmobooks.com - support@velmobooks.com"
!define LAUNCHER_EXE "Velmo Books.exe"
!define UNINSTALLER_EXE "Uninstall Velmo Books.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; "--stop" itself waits up to 15 s for the server's port to close.
!define STOP_LIMIT_MS 30000

Target amd64-unicode
SetCompressor /SOLID lzma
ManifestSupportedOS Win10
ManifestDPIAware true
; Per user: the folder, the Start menu and HKCU are the user's own.
RequestExecutionLevel user

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An upgrade goes where the installed copy is.
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

!ifdef SIGN
  !uninstfinalize '"${SIGN}" "%1"' = 0
  !finalize '"${SIGN}" "%1"' = 0
!endif

VIProductVersion "${VERSION}.0.0"
VIFileVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${COPYRIGHT}"
VIAddVersionKey /LANG=1033 "Comments" "${COMMENTS}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}.0.0"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "InternalName" "VelmoBooksSetup"
VIAddVersionKey /LANG=1033 "OriginalFilename" "${PRODUCT} Setup ${VERSION}.exe"

!include LogicLib.nsh
!include FileFunc.nsh
!include MUI2.nsh
!include stop_launcher.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${LAUNCHER_EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

!insertmacro VELMO_STOP_FUNCTIONS ""
!insertmacro VELMO_STOP_FUNCTIONS "un."

; Ends the setup with a failure: the text in the details and, unless silent,
; in a box; exit code 2.
!macro VELMO_FAIL TEXT
  DetailPrint "${TEXT}"
  MessageBox MB_OK|MB_ICONSTOP "${TEXT}" /SD IDOK
  SetErrorLevel 2
  Abort "${TEXT}"
!macroend

Section "${PRODUCT}" SEC_PROGRAM
  SectionIn RO
  ; Nothing is replaced unless every old file can be: never half old, half new.
  Call StopLauncher
  ${If} $R9 = 0
    Call RestartLauncher
    !insertmacro VELMO_FAIL "${PRODUCT} in $INSTDIR could not be stopped, or another program \
      is using its files. Nothing was changed.$\r$\n$\r$\nChoose $\"Stop and exit$\" in the \
      tray menu of ${PRODUCT}, close any program that uses these files, and run the setup again."
  ${EndIf}

  ; The data folder (data\: the books, the logs) is never written here.
  ClearErrors
  SetOutPath "$INSTDIR\runtime"
  File "${BUNDLE}\runtime\node.exe"
  SetOutPath "$INSTDIR"
  File "/oname=${LAUNCHER_EXE}" "${LAUNCHER}"
  File "${BUNDLE}\run.js"
  File "${BUNDLE}\backup.js"
  WriteUninstaller "$INSTDIR\${UNINSTALLER_EXE}"
  ; The working folder of the shortcut is the output folder.
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${LAUNCHER_EXE}" "" \
    "$INSTDIR\${LAUNCHER_EXE}" 0

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${LAUNCHER_EXE},0"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER_EXE}"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER_EXE}" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  SectionGetSize ${SEC_PROGRAM} $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0
  ${If} ${Errors}
    !insertmacro VELMO_FAIL "The setup could not write all of ${PRODUCT} to $INSTDIR and the \
      Start menu. Check that the folder is writable and the disk has room, and run the \
      setup again."
  ${EndIf}

  ; Interactively the finish page offers the start; silently only what ran before runs again.
  ${If} ${Silent}
    ClearErrors
    Call RestartLauncher
    ${If} ${Errors}
      !insertmacro VELMO_FAIL "${PRODUCT} was installed in $INSTDIR but could not be started \
        again. Start it from the Start menu."
    ${EndIf}
  ${EndIf}
SectionEnd

Section "Uninstall"
  Call un.StopLauncher
  ${If} $R9 = 0
    Call un.RestartLauncher
    !insertmacro VELMO_FAIL "${PRODUCT} in $INSTDIR could not be stopped, or another program \
      is using its files. Nothing was removed.$\r$\n$\r$\nChoose $\"Stop and exit$\" in the \
      tray menu of ${PRODUCT}, close any program that uses these files, and try again."
  ${EndIf}

  ; Start with Windows: only this install's value; another install's stays.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${PRODUCT}"
  Push $0
  Call un.RunValueFolder
  Pop $1
  ${If} $1 == $INSTDIR
    DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  ${EndIf}

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\${LAUNCHER_EXE}"
  Delete "$INSTDIR\run.js"
  Delete "$INSTDIR\backup.js"
  Delete "$INSTDIR\runtime\node.exe"
  RMDir "$INSTDIR\runtime"
  DeleteRegKey HKCU "${UNINST_KEY}"
  Delete "$INSTDIR\${UNINSTALLER_EXE}"
  ; Never recursive: data\ with the books stays, and so does the folder that holds it.
  RMDir "$INSTDIR"

  ${If} ${FileExists} "$INSTDIR\data\*.*"
    DetailPrint "Your books stay in $INSTDIR\data"
    MessageBox MB_OK|MB_ICONINFORMATION "${PRODUCT} was removed. Your books and logs stay \
      where they were:$\r$\n$\r$\n$INSTDIR\data$\r$\n$\r$\nInstalling ${PRODUCT} into \
      $INSTDIR again uses them as they are." /SD IDOK
  ${EndIf}
SectionEnd

; The folder of the program that a Run value starts: the directory part of its
; quoted first word, or of the text up to the first space. In and out on the stack.
Function un.RunValueFolder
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
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd
