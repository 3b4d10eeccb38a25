; The setup of Velmo Books: installs the launcher and a server bundle for the
; current user, upgrades an install in place over a running launcher, and never
; touches the data folder (the books, the logs). The uninstaller is a program of
; its own (uninstall.nsi), which the setup installs beside the launcher.
;
; Built by scripts/package.sh, which defines:
;   VERSION      the product version, e.g. 10.86 (from the repository's VERSION)
;   LAUNCHER     the launcher executable to install (signed when signing is set up)
;   UNINSTALLER  the uninstaller built from uninstall.nsi (signed likewise)
;   BUNDLE       a folder holding run.js, backup.js and runtime\node.exe
;   ICON         the launcher's icon (resources/app.ico)
;   PROGRAM_KIB  the size of those program files together, in KiB
;   WIZARD       the picture of the welcome and finish pages (resources/wizard.bmp)
;   OUTFILE      the setup to write

!ifndef VERSION | LAUNCHER | UNINSTALLER | BUNDLE | PROGRAM_KIB | ICON | WIZARD | OUTFILE
  !error "build the setup with scripts/package.sh"
!endif

Target amd64-unicode
SetCompressor /SOLID lzma
ManifestSupportedOS Win10
ManifestDPIAware true

!define LOG_WHO "setup ${VERSION}"
!define CAPTION "Velmo Books Setup"
!include common.nsh
!include stop_launcher.nsh
!include WordFunc.nsh
!include MUI2.nsh

; Per user: the folder, the Start menu and HKCU are the user's own.
RequestExecutionLevel user

Name "${PRODUCT}"
Caption "${CAPTION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show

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

Var Installed        ; the folder of the install found, or "": the setup goes there
Var InstalledVersion
Var LeftBooks        ; the folder whose data\ holds the books an uninstall left, or ""
Var PageTitle
Var PageText

!define MUI_ICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD}"
!define MUI_ABORTWARNING
!define MUI_CUSTOMFUNCTION_ABORT LogCancel

; The first page, never skipped (so that no "Back" leads out of the setup): on a
; new install what Velmo Books is; over an install what is there and what
; happens to it, instead of a folder to choose.
!define MUI_PAGE_CUSTOMFUNCTION_PRE WelcomePagePre
!define MUI_PAGE_CUSTOMFUNCTION_SHOW WelcomePageShow
!define MUI_WELCOMEPAGE_TITLE "$PageTitle"
!define MUI_WELCOMEPAGE_TEXT "$PageText"
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_PRE DirectoryPagePre
!define MUI_PAGE_CUSTOMFUNCTION_SHOW ShowCaption
!define MUI_DIRECTORYPAGE_TEXT_TOP "$PageText"
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryPageLeave
!insertmacro MUI_PAGE_DIRECTORY
!define MUI_PAGE_CUSTOMFUNCTION_SHOW ShowCaption
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE FinishPagePre
!define MUI_PAGE_CUSTOMFUNCTION_SHOW ShowCaption
!define MUI_FINISHPAGE_TEXT "$PageText"
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartFromFinishPage
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_LANGUAGE "English"

!include setup_checks.nsh
!include keep_previous.nsh

Function .onInit
  System::Call 'kernel32::GetCommandLineW() w .r0'
  ${LOG} "started: $0"
  Call CheckFolderArgument
  Call FindInstall
  ${If} $Installed != ""
    Call CheckUpgrade
    StrCpy $INSTDIR $Installed
  ${Else}
    Call FindLeftBooks
    ; Where they are is where the program goes, unless /D= says otherwise.
    ${If} $LeftBooks != ""
    ${AndIf} $GivenFolder = 0
      StrCpy $INSTDIR $LeftBooks
    ${EndIf}
  ${EndIf}
  ; Interactively a new folder is checked when the person has chosen it.
  ${If} $Installed != ""
  ${OrIf} ${Silent}
    Call CheckFolder
    ${If} $R0 != ""
      ${REFUSE} "$R0$\r$\n$\r$\nNothing was installed."
    ${EndIf}
  ${EndIf}
  ${LOG} "installing into $INSTDIR"
FunctionEnd

Function WelcomePagePre
  ${If} $Installed == ""
    StrCpy $PageTitle "Welcome to ${PRODUCT}"
    StrCpy $PageText "${PRODUCT} keeps the books of your business: its entries and accounts, \
      in a window of its own.$\r$\n$\r$\nIt runs on this computer, and your books stay on this \
      computer: in the folder you install it in, and the backups it makes in your Documents \
      folder.$\r$\n$\r$\nThis setup installs ${PRODUCT} ${VERSION} for you, without administrator \
      rights. Click Next to continue."
    Return
  ${EndIf}
  ${VersionCompare} $InstalledVersion ${VERSION} $0
  ${If} $0 = 0
    StrCpy $PageTitle "Repair ${PRODUCT}"
  ${Else}
    StrCpy $PageTitle "Upgrade ${PRODUCT}"
  ${EndIf}
  StrCpy $PageText "${PRODUCT} $InstalledVersion is installed in:$\r$\n$\r$\n$INSTDIR$\r$\n$\r$\n\
    The setup replaces its program there with version ${VERSION}. Your books and logs in its \
    data folder stay as they are. If ${PRODUCT} is running, it stops for a moment.$\r$\n$\r$\n\
    To install ${PRODUCT} in another folder, uninstall it first: its books stay where they are."
FunctionEnd

Function WelcomePageShow
  Call ShowCaption
  ${IfThen} $Installed == "" ${|} Return ${|}
  ${VersionCompare} $InstalledVersion ${VERSION} $0
  GetDlgItem $1 $HWNDPARENT 1
  ${If} $0 = 0
    SendMessage $1 ${WM_SETTEXT} 0 "STR:&Repair"
  ${Else}
    SendMessage $1 ${WM_SETTEXT} 0 "STR:&Upgrade"
  ${EndIf}
FunctionEnd

Function DirectoryPagePre
  ${IfThen} $Installed != "" ${|} Abort ${|}
  ${If} $LeftBooks != ""
    ; Short: the text above the folder field has room for a few lines, and a long
    ; path takes some of them.
    StrCpy $PageText "The books that ${PRODUCT} kept when it was uninstalled are in \
      $LeftBooks\data. Install into that folder, as below, to go on with them; in another \
      folder ${PRODUCT} starts with new books."
  ${Else}
    StrCpy $PageText "Setup will install ${PRODUCT} in the following folder. To install in a \
      different folder, click Browse and select another folder. Click Install to start the \
      installation."
  ${EndIf}
FunctionEnd

Function DirectoryPageLeave
  Push $INSTDIR
  Call NormalPath
  Pop $0
  ${If} $0 == ""
    StrCpy $R0 "$INSTDIR is not the full path of a folder."
  ${Else}
    StrCpy $INSTDIR $0
    Call CheckFolder
  ${EndIf}
  ${If} $R0 != ""
    ${LOG} "folder refused: $R0"
    MessageBox MB_OK|MB_ICONEXCLAMATION "$R0"
    Abort
  ${EndIf}
  ${LOG} "folder chosen: $INSTDIR"
FunctionEnd

Function FinishPagePre
  StrCpy $PageText "${PRODUCT} ${VERSION} is installed in:$\r$\n$\r$\n$INSTDIR"
  ${If} $Installed != ""
    StrCpy $PageText "$PageText$\r$\n$\r$\nYour books are where they were, in its data folder."
  ${EndIf}
FunctionEnd

Function StartFromFinishPage
  Push ""
  Call StartLauncher
FunctionEnd

Function .onInstSuccess
  Call LogEnd
FunctionEnd

Function .onInstFailed
  StrCpy $Failed 1
  Call LogEnd
FunctionEnd

Section "${PRODUCT}" SEC_PROGRAM
  SectionIn RO
  ; The files are written by a function, which the section's size does not count.
  AddSize ${PROGRAM_KIB}
  ${If} $LeftBooks != ""
  ${AndIf} $LeftBooks != $INSTDIR
    ${LOG} "the books that an uninstall left stay in $LeftBooks\data"
  ${EndIf}
  ; Nothing is replaced unless every old file can be: never half old, half new.
  Call StopLauncher
  ${If} $StopFault == "launcher"
    Push "${PRODUCT} in $INSTDIR could not be stopped: it still runs, or waits for an answer \
      in one of its windows. Nothing was changed.$\r$\n$\r$\nChoose $\"Stop and exit$\" in the \
      tray menu of ${PRODUCT}, close its open windows, and run the setup again."
    Call FailSection
  ${ElseIf} $StopFault == "files"
    Push "Another program is using files of ${PRODUCT} in $INSTDIR. Nothing was \
      changed.$\r$\n$\r$\nClose the program that uses them, and run the setup again."
    Call FailSection
  ${EndIf}

  Call PrepareFolder
  ${If} $R0 != ""
    Push "$R0"
    Call FailSection
  ${EndIf}

  ; The way back to what is replaced: kept whole, or nothing is replaced.
  Call KeepProgramFiles
  ${If} $R0 != ""
    Push "$R0 Nothing was changed."
    Call FailSection
  ${EndIf}

  ; The data folder (data\: the books, the logs) is never written here.
  ; (Testing the error flag clears it: once for each step.)
  Call ReplaceProgramFiles
  StrCpy $0 0
  ${IfThen} ${Errors} ${|} StrCpy $0 1 ${|}
  ${If} $0 = 0
    Call WriteEntries
    ${IfThen} ${Errors} ${|} StrCpy $0 1 ${|}
  ${EndIf}
  ${If} $0 = 1
    Push "The setup could not write all of ${PRODUCT} to $INSTDIR and the Start menu. Check \
      that the folder is writable and the disk has room, and run the setup again."
    Call FailSection
  ${EndIf}
  ${LOG} "program files, shortcut and Apps and features entry written"
  Call ForgetLeftBooks

  ; What ran before runs again, in the background; interactively the finish page
  ; then offers the program window (a second start hands over to the first).
  Call RestartLauncher
  ${If} ${Errors}
    Push "${PRODUCT} was installed in $INSTDIR but could not be started again. Start it from \
      the Start menu."
    Call FailSection
  ${EndIf}
  StrCpy $Done 1
SectionEnd

; The one place where the program's files are written, all of them; the error
; flag when one could not be.
Function ReplaceProgramFiles
  ClearErrors
  SetOutPath "$INSTDIR\runtime"
  ; The largest file by far: its extraction is most of the wait.
  DetailPrint "Installing the program engine…"
  SetDetailsPrint listonly
  File "${BUNDLE}\runtime\node.exe"
  SetDetailsPrint both
  SetOutPath "$INSTDIR"
  File "/oname=${LAUNCHER_EXE}" "${LAUNCHER}"
  File "${BUNDLE}\run.js"
  File "${BUNDLE}\backup.js"
  File "/oname=${UNINSTALLER_EXE}" "${UNINSTALLER}"
FunctionEnd

; The Start menu shortcut and the Apps and features entry, both pointing here.
Function WriteEntries
  ; The working folder of the shortcut is the output folder.
  SetOutPath "$INSTDIR"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${LAUNCHER_EXE}" "" "$INSTDIR\${LAUNCHER_EXE}" 0
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${LAUNCHER_EXE},0"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  ; The uninstaller does its work itself, in place: the caller's wait ends when it is done.
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER_EXE}"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER_EXE}" /S'
  WriteRegStr HKCU "${UNINST_KEY}" "HelpLink" "mailto:${SUPPORT_ADDRESS}"
  WriteRegStr HKCU "${UNINST_KEY}" "URLInfoAbout" "${WEBSITE}"
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  SectionGetSize ${SEC_PROGRAM} $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0
FunctionEnd

; Once installed where the books an uninstall left are, they are in use again:
; no later setup offers them as left.
Function ForgetLeftBooks
  ReadRegStr $0 HKCU "${LEFT_BOOKS_KEY}" "${LEFT_BOOKS_VALUE}"
  ${If} $0 == $INSTDIR
    DeleteRegValue HKCU "${LEFT_BOOKS_KEY}" "${LEFT_BOOKS_VALUE}"
    DeleteRegKey /ifempty HKCU "${LEFT_BOOKS_KEY}"
    ${LOG} "the books left in $INSTDIR\data are in use again"
  ${EndIf}
  ClearErrors
FunctionEnd
