; The uninstaller of Velmo Books, "Uninstall Velmo Books.exe" beside the
; launcher: a program of its own, which scripts/package.sh builds (and signs)
; before the setup that carries it. The uninstaller that the setup tool writes
; copies itself to %TEMP%, starts the copy and returns at once; this one works
; in place, so whoever runs it (Apps and features, IT's QuietUninstallString)
; waits until the work is done and gets its true exit code. Its own file, which
; a running program cannot delete, goes right after it has ended.
;
; It stops the launcher of its folder, removes the program, and removes the
; Start menu shortcut, the Apps and features entry and the Run value only
; where they point into its folder. It never touches the data folder.
;
; Defines from scripts/package.sh: VERSION, ICON, WIZARD, OUTFILE.

!ifndef VERSION | ICON | WIZARD | OUTFILE
  !error "build the uninstaller with scripts/package.sh"
!endif

Target amd64-unicode
SetCompressor /SOLID lzma
ManifestSupportedOS Win10
ManifestDPIAware true

!define LOG_WHO "uninstall ${VERSION}"
!define CAPTION "Velmo Books Uninstall"
!include common.nsh
!include stop_launcher.nsh
!include MUI2.nsh

RequestExecutionLevel user

Name "${PRODUCT}"
Caption "${CAPTION}"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
InstallButtonText "&Uninstall"
SpaceTexts none

VIProductVersion "${VERSION}.0.0"
VIFileVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${COPYRIGHT}"
VIAddVersionKey /LANG=1033 "Comments" "${COMMENTS}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Uninstall"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}.0.0"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "InternalName" "VelmoBooksUninstall"
VIAddVersionKey /LANG=1033 "OriginalFilename" "${UNINSTALLER_EXE}"

!define MUI_ICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD}"
!define MUI_ABORTWARNING
!define MUI_ABORTWARNING_TEXT "Are you sure you want to quit ${PRODUCT} Uninstall?"
!define MUI_CUSTOMFUNCTION_ABORT LogCancel

; The confirmation: the folder, which cannot be changed here, and that the books stay.
!define MUI_PAGE_HEADER_TEXT "Uninstall ${PRODUCT}"
!define MUI_PAGE_HEADER_SUBTEXT "Remove ${PRODUCT} from your computer. Your books stay."
!define MUI_DIRECTORYPAGE_TEXT_TOP "${PRODUCT} will be removed from the folder below. Your \
  books and logs stay where they are, in its data folder: installing ${PRODUCT} into this \
  folder again uses them as they are.$\r$\n$\r$\nClick Uninstall to remove ${PRODUCT}."
!define MUI_DIRECTORYPAGE_TEXT_DESTINATION "Uninstalling from:"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW ConfirmPageShow
!insertmacro MUI_PAGE_DIRECTORY
!define MUI_PAGE_HEADER_TEXT "Uninstalling"
!define MUI_PAGE_HEADER_SUBTEXT "Please wait while ${PRODUCT} is being uninstalled."
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "Uninstallation Complete"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "${PRODUCT} was removed. Your books stay."
!define MUI_INSTFILESPAGE_ABORTHEADER_TEXT "Uninstallation Aborted"
!define MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT "Uninstall was not completed successfully."
!define MUI_PAGE_CUSTOMFUNCTION_SHOW ShowCaption
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_SHOW ShowCaption
!define MUI_FINISHPAGE_TITLE "Completing ${PRODUCT} Uninstall"
!define MUI_FINISHPAGE_TEXT "${PRODUCT} was removed from your computer. Your books and logs \
  stay in:$\r$\n$\r$\n$INSTDIR\data$\r$\n$\r$\nClick Finish to close the uninstaller."
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_LANGUAGE "English"

!include uninstall_entries.nsh

Function .onInit
  System::Call 'kernel32::GetCommandLineW() w .r0'
  ${LOG} "started: $0"
  ; Always the folder it lies in, whatever /D= says.
  Push $EXEDIR
  Call NormalPath
  Pop $INSTDIR
FunctionEnd

Function ConfirmPageShow
  Call ShowCaption
  FindWindow $0 "#32770" "" $HWNDPARENT
  GetDlgItem $1 $0 1019 ; the folder
  SendMessage $1 ${EM_SETREADONLY} 1 0
  GetDlgItem $1 $0 1001 ; Browse...
  ShowWindow $1 ${SW_HIDE}
FunctionEnd

Function .onInstSuccess
  Call RemoveSelfLater
  Call LogEnd
FunctionEnd

Function .onInstFailed
  StrCpy $Failed 1
  Call LogEnd
FunctionEnd

Section "${PRODUCT}"
  ${LOG} "uninstalling ${PRODUCT} from $INSTDIR"
  ; Nothing is removed unless every file can be.
  Call StopLauncher
  ${If} $StopFault == "launcher"
    Push "${PRODUCT} in $INSTDIR could not be stopped: it still runs, or waits for an answer \
      in one of its windows. Nothing was removed.$\r$\n$\r$\nChoose $\"Stop and exit$\" in the \
      tray menu of ${PRODUCT}, close its open windows, and try again."
    Call FailSection
  ${ElseIf} $StopFault == "files"
    Push "Another program is using files of ${PRODUCT} in $INSTDIR. Nothing was \
      removed.$\r$\n$\r$\nClose the program that uses them, and try again."
    Call FailSection
  ${EndIf}

  Call RemoveProgramFiles
  ${If} $R0 != ""
    Push "The uninstaller could not remove $R0. The rest of ${PRODUCT} is removed; its Start \
      menu shortcut and Apps and features entry stay, so that you can try again."
    Call FailSection
  ${EndIf}
  Call RemoveEntries

  ; A later setup finds the books that stay, and offers their folder.
  ReadRegStr $0 HKCU "${LEFT_BOOKS_KEY}" "${LEFT_BOOKS_VALUE}"
  ${If} ${FileExists} "$INSTDIR\data\*.*"
    WriteRegStr HKCU "${LEFT_BOOKS_KEY}" "${LEFT_BOOKS_VALUE}" "$INSTDIR"
    ${LOG} "the books stay in $INSTDIR\data"
  ${ElseIf} $0 == $INSTDIR
    DeleteRegValue HKCU "${LEFT_BOOKS_KEY}" "${LEFT_BOOKS_VALUE}"
    DeleteRegKey /ifempty HKCU "${LEFT_BOOKS_KEY}"
  ${EndIf}
  ClearErrors
  ${If} ${FileExists} "$INSTDIR\data\*.*"
    DetailPrint "Your books stay in $INSTDIR\data"
    MessageBox MB_OK|MB_ICONINFORMATION "${PRODUCT} was removed. Your books and logs stay \
      where they were:$\r$\n$\r$\n$INSTDIR\data$\r$\n$\r$\nInstalling ${PRODUCT} into \
      $INSTDIR again uses them as they are." /SD IDOK
  ${EndIf}
  ${LOG} "removed ${PRODUCT} from $INSTDIR"
  StrCpy $Done 1
SectionEnd
