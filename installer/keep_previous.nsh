; An upgrade keeps the program files that it replaces in $INSTDIR\previous
; until the new version's server has answered once: the launcher then removes
; them or, when that server does not answer on its first start, offers to go
; back to them. The record previous\kept.txt names their version and files;
; it is written last, and a set without it is never taken for whole. The
; books and logs (data\) are never among them. The folder lies inside the
; install, so its access list is the install folder's.

; Copies $INSTDIR\NAME into the set being made, when the install has it, and
; adds its line to the record ($R1). $R0 = why not, when it could not.
!macro _VELMO_KEEP NAME
  ${If} $R0 == ""
  ${AndIf} ${FileExists} "$INSTDIR\${NAME}"
    StrCpy $1 "$INSTDIR\${NAME}"
    StrCpy $2 "${KEPT_PARTIAL}\${NAME}"
    ; Never over a file that is there already (bFailIfExists).
    System::Call 'kernel32::CopyFileW(w r1, w r2, i 1) i .r0 ?e'
    Pop $3 ; the last error
    ${If} $0 = 0
      StrCpy $R0 "The setup could not copy $1 to $2 (error $3)."
    ${Else}
      StrCpy $R1 "$R1file=${NAME}$\r$\n"
    ${EndIf}
  ${EndIf}
!macroend

; Over an older version: keeps the files about to be replaced, a whole set,
; before any of them is replaced; a set kept before is replaced only by a
; whole one. A repair keeps nothing, and leaves a kept set as it is: it still
; holds the version from before the update. $R0 = "" when done, else why not.
Function KeepProgramFiles
  StrCpy $R0 ""
  ${IfThen} $Installed == "" ${|} Return ${|}
  ${VersionCompare} $InstalledVersion ${VERSION} $0
  ${IfThen} $0 <> 2 ${|} Return ${|}
  Push $1
  Push $2
  Push $3
  Push $R1
  ; What a run that was cut off left.
  !insertmacro VELMO_REMOVE_TREE "${KEPT_PARTIAL}"
  !insertmacro VELMO_REMOVE_TREE "${KEPT_OLD}"
  ClearErrors
  CreateDirectory "${KEPT_PARTIAL}\runtime"
  ${IfNot} ${FileExists} "${KEPT_PARTIAL}\runtime\*.*"
    StrCpy $R0 "The setup could not make the folder ${KEPT_PARTIAL}."
  ${EndIf}
  StrCpy $R1 "version=$InstalledVersion$\r$\n"
  !insertmacro _VELMO_KEEP "${LAUNCHER_EXE}"
  !insertmacro _VELMO_KEEP "runtime\node.exe"
  !insertmacro _VELMO_KEEP "run.js"
  !insertmacro _VELMO_KEEP "backup.js"
  !insertmacro _VELMO_KEEP "${UNINSTALLER_EXE}"
  ${If} $R0 == ""
    ClearErrors
    FileOpen $3 "${KEPT_PARTIAL}\kept.txt" w
    ${IfNot} ${Errors}
      FileWrite $3 "$R1"
      FileClose $3
    ${EndIf}
    ${IfThen} ${Errors} ${|} StrCpy $R0 "The setup could not write ${KEPT_PARTIAL}\kept.txt." ${|}
  ${EndIf}
  ${If} $R0 == ""
  ${AndIf} ${FileExists} "${KEPT_DIR}\*.*"
    ClearErrors
    Rename "${KEPT_DIR}" "${KEPT_OLD}"
    ${If} ${Errors}
      StrCpy $R0 "The setup could not replace the files kept before in ${KEPT_DIR}."
    ${EndIf}
  ${EndIf}
  ${If} $R0 == ""
    ClearErrors
    Rename "${KEPT_PARTIAL}" "${KEPT_DIR}"
    ${If} ${Errors}
      StrCpy $R0 "The setup could not rename ${KEPT_PARTIAL} to ${KEPT_DIR}."
      Rename "${KEPT_OLD}" "${KEPT_DIR}" ; the set kept before, back in its place
    ${EndIf}
  ${EndIf}
  ${If} $R0 == ""
    !insertmacro VELMO_REMOVE_TREE "${KEPT_OLD}"
    ${LOG} "kept the program files of $InstalledVersion in ${KEPT_DIR}"
  ${Else}
    !insertmacro VELMO_REMOVE_TREE "${KEPT_PARTIAL}"
    StrCpy $R0 "$R0 Without a copy of ${PRODUCT} $InstalledVersion to go back to, the setup \
      does not replace it."
  ${EndIf}
  ClearErrors
  Pop $R1
  Pop $3
  Pop $2
  Pop $1
FunctionEnd
