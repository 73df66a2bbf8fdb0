; QORVA's setup program for 64-bit Windows, built by make_setup.sh (never by hand):
;   makensis -INPUTCHARSET UTF8 -DVERSION=x.y.z -DSTAGE=<install folder> -DFILES=<list.nsh>
;     -DSIZE_KB=<size> -DOUTFILE=<setup.exe> [-DFAST] qorva.nsi
; STAGE is `cmake --install` of the Windows build; FILES lists what it holds, so the uninstaller
; removes exactly what setup wrote and nothing a mistaken folder choice would reach.
; Silent: /S, with /BOOT=0 or /BOOT=1 (the default) for the page's option of starting QORVA at
; sign-in, which is the installing user's own (HKCU's Run value). The daily content update is a
; scheduled task of the machine, made at install and removed at uninstall.
; Exit codes: 0 done, 1 cancelled, 2 failed (also an unknown /BOOT= value), 3 Visual C++ runtime
; missing, 4 a QORVA program is still running, 5 no administrator rights.
Unicode true
Target amd64-unicode
!ifdef FAST
  SetCompressor zlib
!else
  SetCompressor /SOLID lzma
!endif
ManifestDPIAware true
ManifestSupportedOS all
RequestExecutionLevel admin

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QORVA"
!define PUBLISHER "QORVA Security"
!define MENU_FOLDER "QORVA"
!define EXIT_NO_RUNTIME 3
!define EXIT_IN_USE 4
!define EXIT_NOT_ADMIN 5
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; What the console writes for the user's switches: ours only when the line is this install's.
!define RUN_LINE '"$INSTDIR\QORVA.exe" --background'
!define VERB_FILES "Software\Classes\*\shell\QORVA.Scan"
!define VERB_FOLDERS "Software\Classes\Directory\shell\QORVA.Scan"
!define VERB_LINE '"$INSTDIR\QORVA.exe" --scan "%1"'
; The daily content check's task, and its definition beside the programs.
!define UPDATE_TASK "QORVA Content Update"
!define UPDATE_TASK_XML "$INSTDIR\qorva-update-task.xml"

Name "QORVA Security ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\talvo"
; An update goes where the installed QORVA is (unless /D= says otherwise).
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "QORVA Security ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "QORVA Security"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "QORVA Security Setup"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

!define MUI_ICON "${STAGE}/talvoLOGO.ico"
!define MUI_UNICON "${STAGE}/talvoLOGO.ico"
!define MUI_ABORTWARNING
; No "run QORVA now" on the last page: started from here it would inherit the setup's
; administrator rights.
!insertmacro MUI_PAGE_WELCOME
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; The pages speak the system's language when it is one of these (NSIS picks it from the user's
; interface language); the first is the one used when the system's is neither.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString NoRuntime ${LANG_ENGLISH} "QORVA needs the Microsoft Visual C++ 2015-2022 Redistributable (x64), which is not installed on this computer ($0 is missing from $1).$\r$\n$\r$\nInstall vc_redist.x64.exe from Microsoft (https://learn.microsoft.com/cpp/windows/latest-supported-vc-redist), then run this setup again."
LangString NoRuntime ${LANG_SIMPCHINESE} "QORVA 需要 Microsoft Visual C++ 2015-2022 Redistributable (x64)，但本机尚未安装（$1 中缺少 $0）。$\r$\n$\r$\n请从 Microsoft 获取并安装 vc_redist.x64.exe（https://learn.microsoft.com/cpp/windows/latest-supported-vc-redist），然后重新运行本安装程序。"
LangString NotAdmin ${LANG_ENGLISH} "QORVA is installed for all users of this computer: run this setup as an administrator."
LangString NotAdmin ${LANG_SIMPCHINESE} "QORVA 为本机所有用户安装：请以管理员身份运行本安装程序。"
LangString InUse ${LANG_ENGLISH} "$0 is in use: QORVA or one of its tools is still running.$\r$\n$\r$\nClose QORVA (the ✕ button of its page) and its tools, then choose Retry."
LangString InUse ${LANG_SIMPCHINESE} "$0 正在使用中：QORVA 或其工具仍在运行。$\r$\n$\r$\n请关闭 QORVA（页面上的 ✕ 按钮）及其工具，然后点击“重试”。"
LangString InUseDetail ${LANG_ENGLISH} "Setup stopped before changing anything: $0 is in use."
LangString InUseDetail ${LANG_SIMPCHINESE} "安装已停止，未做任何更改：$0 正在使用中。"
LangString NotUninstaller ${LANG_ENGLISH} "$INSTDIR holds no QORVA installed by this setup; nothing was removed."
LangString NotUninstaller ${LANG_SIMPCHINESE} "$INSTDIR 中没有本安装程序安装的 QORVA，未删除任何内容。"
; The option of starting at sign-in.
LangString BootOption ${LANG_ENGLISH} "Start QORVA when I sign in"
LangString BootOption ${LANG_SIMPCHINESE} "登录时启动 QORVA"
LangString BadBoot ${LANG_ENGLISH} "/BOOT= takes 0 or 1, not $0."
LangString BadBoot ${LANG_SIMPCHINESE} "/BOOT= 只能是 0 或 1，而不是 $0。"
LangString NoTask ${LANG_ENGLISH} "The daily content update could not be scheduled (schtasks ended $0): run qorva-update.exe yourself, or register $INSTDIR\qorva-update-task.xml with the Task Scheduler."
LangString NoTask ${LANG_SIMPCHINESE} "未能安排每日内容更新（schtasks 返回 $0）：请自行运行 qorva-update.exe，或在任务计划程序中导入 $INSTDIR\qorva-update-task.xml。"

; onnxruntime.dll and the web view import this runtime, and Windows loads it from the 64-bit
; System32: a file there is what counts, whatever a runtime built into Wine would do.
!macro RequireRuntimeFile NAME
  ${If} $0 == ""
  ${AndIfNot} ${FileExists} "$1\${NAME}"
    StrCpy $0 "${NAME}"
  ${EndIf}
!macroend

Function .onInit
  SetRegView 64
  StrCpy $0 ""
  StrCpy $1 "$WINDIR\System32"
  !insertmacro RequireRuntimeFile "VCRUNTIME140.dll"
  !insertmacro RequireRuntimeFile "VCRUNTIME140_1.dll"
  !insertmacro RequireRuntimeFile "MSVCP140.dll"
  ${If} $0 != ""
    MessageBox MB_ICONSTOP|MB_OK "$(NoRuntime)" /SD IDOK
    SetErrorLevel ${EXIT_NO_RUNTIME}
    Quit
  ${EndIf}
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "admin"
    MessageBox MB_ICONSTOP|MB_OK "$(NotAdmin)" /SD IDOK
    SetErrorLevel ${EXIT_NOT_ADMIN}
    Quit
  ${EndIf}
  Call ReadBootOption
FunctionEnd

; A running program or a loaded DLL cannot be replaced or removed: find one before anything is
; changed rather than leave half an install. Opening a file for writing fails while it is in use.
; Takes the file's name (in the install folder) on the stack.
!macro CheckNotInUse PREFIX
Function ${PREFIX}CheckNotInUse
  Exch $2
  Push $1
  ${If} ${FileExists} "$INSTDIR\$2"
    ${Do}
      ClearErrors
      FileOpen $1 "$INSTDIR\$2" a
      ${IfNot} ${Errors}
        FileClose $1
        ${Break}
      ${EndIf}
      StrCpy $0 "$INSTDIR\$2"
      MessageBox MB_ICONEXCLAMATION|MB_RETRYCANCEL "$(InUse)" /SD IDCANCEL IDRETRY retry
      DetailPrint "$(InUseDetail)"
      SetErrorLevel ${EXIT_IN_USE}
      Abort
      retry:
    ${Loop}
  ${EndIf}
  Pop $1
  Pop $2
FunctionEnd
!macroend
!insertmacro CheckNotInUse ""
!insertmacro CheckNotInUse "un."

; What the install folder holds (made from the staging folder): QorvaEachProgram calls a
; function for every program and DLL, QorvaRemoveFiles removes every file and then its folders.
!include /CHARSET=UTF8 "${FILES}"

Section "QORVA"
  SectionIn RO
  SetShellVarContext all
  SetRegView 64
  !insertmacro QorvaEachProgram CheckNotInUse

  SetOutPath "$INSTDIR"
  SetOverwrite on
  File /r "${STAGE}/*"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${MENU_FOLDER}"
  CreateShortCut "$SMPROGRAMS\${MENU_FOLDER}\QORVA.lnk" "$INSTDIR\QORVA.exe" "" \
    "$INSTDIR\talvoLOGO.ico" 0
  CreateShortCut "$SMPROGRAMS\${MENU_FOLDER}\QORVA-垃圾清理.lnk" "$INSTDIR\QORVA-垃圾清理.exe" "" \
    "$INSTDIR\talvoLOGO.ico" 0
  CreateShortCut "$SMPROGRAMS\${MENU_FOLDER}\QORVA-内存清理.lnk" "$INSTDIR\QORVA-内存清理.exe" "" \
    "$INSTDIR\talvoLOGO.ico" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "QORVA Security"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\talvoLOGO.ico"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The text on the stack with XML's special characters as their entities (a folder's name may
; hold "&"), on the stack again.
Function XmlEscape
  Exch $0
  Push $1
  Push $2
  Push $3
  StrCpy $1 ""
  StrCpy $2 0
  ${Do}
    StrCpy $3 $0 1 $2
    ${If} $3 == ""
      ${Break}
    ${EndIf}
    ${If} $3 == "&"
      StrCpy $3 "&amp;"
    ${ElseIf} $3 == "<"
      StrCpy $3 "&lt;"
    ${ElseIf} $3 == ">"
      StrCpy $3 "&gt;"
    ${EndIf}
    StrCpy $1 "$1$3"
    IntOp $2 $2 + 1
  ${Loop}
  StrCpy $0 $1
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; One line of the task's definition (it holds both kinds of quotes, so in backquotes).
!macro TaskLine TEXT
  FileWriteUTF16LE $1 `${TEXT}$\r$\n`
!macroend

; The daily content check, the system's own scheduler running qorva-update.exe as SYSTEM (which
; may write the machine's content folder) once a day at a random time in the six hours after
; 03:00, made up when the machine was off then; exit 2 of the updater is "nothing changed". The
; definition stays beside the programs, where an administrator can register it again; an
; earlier registration is replaced.
Section "-UpdateTask"
  Push "$INSTDIR\qorva-update.exe"
  Call XmlEscape
  Pop $2
  ClearErrors
  FileOpen $1 "${UPDATE_TASK_XML}" w
  ${If} ${Errors}
    StrCpy $0 "-"
    DetailPrint "$(NoTask)"
    Return
  ${EndIf}
  FileWriteWord $1 0xFEFF
  !insertmacro TaskLine '<?xml version="1.0" encoding="UTF-16"?>'
  !insertmacro TaskLine '<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">'
  !insertmacro TaskLine '  <RegistrationInfo>'
  !insertmacro TaskLine '    <Author>${PUBLISHER}</Author>'
  !insertmacro TaskLine '    <Description>Checks the mirrors for new QORVA detection content and applies it.</Description>'
  !insertmacro TaskLine '  </RegistrationInfo>'
  !insertmacro TaskLine '  <Triggers>'
  !insertmacro TaskLine '    <CalendarTrigger>'
  !insertmacro TaskLine '      <StartBoundary>2026-01-01T03:00:00</StartBoundary>'
  !insertmacro TaskLine '      <RandomDelay>PT6H</RandomDelay>'
  !insertmacro TaskLine '      <ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay>'
  !insertmacro TaskLine '    </CalendarTrigger>'
  !insertmacro TaskLine '  </Triggers>'
  !insertmacro TaskLine '  <Principals>'
  !insertmacro TaskLine '    <Principal id="System">'
  !insertmacro TaskLine '      <UserId>S-1-5-18</UserId>'
  !insertmacro TaskLine '      <RunLevel>HighestAvailable</RunLevel>'
  !insertmacro TaskLine '    </Principal>'
  !insertmacro TaskLine '  </Principals>'
  !insertmacro TaskLine '  <Settings>'
  !insertmacro TaskLine '    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>'
  !insertmacro TaskLine '    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>'
  !insertmacro TaskLine '    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>'
  !insertmacro TaskLine '    <StartWhenAvailable>true</StartWhenAvailable>'
  !insertmacro TaskLine '    <RunOnlyIfNetworkAvailable>true</RunOnlyIfNetworkAvailable>'
  !insertmacro TaskLine '    <ExecutionTimeLimit>PT30M</ExecutionTimeLimit>'
  !insertmacro TaskLine '    <Priority>7</Priority>'
  !insertmacro TaskLine '  </Settings>'
  !insertmacro TaskLine '  <Actions Context="System">'
  !insertmacro TaskLine '    <Exec><Command>$2</Command></Exec>'
  !insertmacro TaskLine '  </Actions>'
  !insertmacro TaskLine '</Task>'
  FileClose $1
  nsExec::ExecToLog '"$SYSDIR\schtasks.exe" /Create /TN "${UPDATE_TASK}" /XML "${UPDATE_TASK_XML}" /F'
  Pop $0
  ${If} $0 != 0
    DetailPrint "$(NoTask)"
  ${EndIf}
SectionEnd

; A value or verb of ours goes; one that another program or another install wrote stays.
!macro RemoveRunIfOurs
  ReadRegStr $0 HKCU "${RUN_KEY}" "QORVA"
  ${If} $0 == '${RUN_LINE}'
    DeleteRegValue HKCU "${RUN_KEY}" "QORVA"
  ${EndIf}
!macroend
!macro RemoveVerbIfOurs KEY
  ReadRegStr $0 HKCU "${KEY}\command" ""
  ${If} $0 == '${VERB_LINE}'
    DeleteRegKey HKCU "${KEY}"
  ${EndIf}
!macroend

; The installing user's start at sign-in, in the background; off takes ours away on an update.
Section "$(BootOption)" SEC_BOOT
  WriteRegStr HKCU "${RUN_KEY}" "QORVA" '${RUN_LINE}'
SectionEnd
Section "-BootOff"
  ${IfNot} ${SectionIsSelected} ${SEC_BOOT}
    !insertmacro RemoveRunIfOurs
  ${EndIf}
SectionEnd

Function ReadBootOption
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/BOOT=" $0
  ${If} ${Errors}
    Return
  ${EndIf}
  ${If} $0 == "0"
    !insertmacro UnselectSection ${SEC_BOOT}
  ${ElseIf} $0 == "1"
    !insertmacro SelectSection ${SEC_BOOT}
  ${Else}
    MessageBox MB_ICONSTOP|MB_OK "$(BadBoot)" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

; Removes the files of the list, their folders when empty, the shortcuts and the key; the
; users' profiles (and their QORVA_Quarantine) are never looked at.
Section "Uninstall"
  SetShellVarContext all
  SetRegView 64
  ; An uninstaller copied somewhere else, or handed another folder, finds no QORVA there.
  ${IfNot} ${FileExists} "$INSTDIR\QORVA.exe"
  ${OrIfNot} ${FileExists} "$INSTDIR\Uninstall.exe"
    MessageBox MB_ICONSTOP|MB_OK "$(NotUninstaller)" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  !insertmacro QorvaEachProgram un.CheckNotInUse
  ; The task is this install's when its definition is here.
  ${If} ${FileExists} "${UPDATE_TASK_XML}"
    nsExec::ExecToLog '"$SYSDIR\schtasks.exe" /Delete /TN "${UPDATE_TASK}" /F'
    Pop $0
    Delete "${UPDATE_TASK_XML}"
  ${EndIf}
  !insertmacro QorvaRemoveFiles
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${MENU_FOLDER}\QORVA.lnk"
  Delete "$SMPROGRAMS\${MENU_FOLDER}\QORVA-垃圾清理.lnk"
  Delete "$SMPROGRAMS\${MENU_FOLDER}\QORVA-内存清理.lnk"
  RMDir "$SMPROGRAMS\${MENU_FOLDER}"

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The uninstalling user's entries; other users' are theirs to switch off.
  !insertmacro RemoveRunIfOurs
  !insertmacro RemoveVerbIfOurs "${VERB_FILES}"
  !insertmacro RemoveVerbIfOurs "${VERB_FOLDERS}"
SectionEnd
