; Installer of PeloraVPN for all users: the program, resources\ and, when the build was given
; WireGuard's executables, wireguard\. Silent with /S. Built by the CMake target "installer":
;   makensis -DVERSION=1.0.0 -DPUBLISHER=... -DSTAGE=<folder with PeloraVPN.exe and resources\>
;            [-DURL_INFO_ABOUT=...] [-DHELP_LINK=...] [-DSIGN_COMMAND=<signs the file it gets>]
;            [-DWITH_WIREGUARD] -DOUTFILE=<setup.exe> PeloraVPN.nsi
; A 64-bit installer for a 64-bit program: it sees the real Program Files, System32 and
; registry, and runs under a 64-bit-only Wine.
;
; Exit codes besides NSIS's own (1 cancelled, 2 aborted): 3 the tunnel service did not stop,
; 4 a file could not be written, 5 a folder outside Program Files, 6 PeloraVPN still runs.
; Whatever fails, the old entry and version stay as they were: never a success over old files.
Target amd64-unicode
ManifestSupportedOS Win10
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "VERSION must be defined"
!endif
!ifndef PUBLISHER
  !error "PUBLISHER must be defined"
!endif
!ifndef STAGE
  !error "STAGE must be defined"
!endif
!ifndef OUTFILE
  !error "OUTFILE must be defined"
!endif
!ifdef SIGN_COMMAND
  ; The uninstaller is signed before it is packed into the installer, the installer after.
  !uninstfinalize '"${SIGN_COMMAND}" "%1"' = 0
  !finalize '"${SIGN_COMMAND}" "%1"' = 0
!endif

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

!define APP "PeloraVPN"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
; The tunnel service WireGuard for Windows installs for the client's tunnel ($$ is a plain $).
!define TUNNEL_SERVICE "WireGuardTunnel$$Tarnvale"
; How long a closing client, the stopping tunnel service or a file in use get: 150 x 100 ms.
!define WAIT_STEPS 150

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${APP}"
; An upgrade goes where the first install went (.onInit holds it there even against /D=).
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${APP}"
VIAddVersionKey /LANG=2052 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=2052 "FileDescription" "${APP} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "${PUBLISHER}"

Var Existing  ; the folder of an install this one upgrades, inside Program Files
Var Legacy    ; the folder of an earlier install outside Program Files, removed after this one

!define MUI_ICON "${STAGE}\resources\app_icon.ico"
!define MUI_UNICON "${STAGE}\resources\app_icon.ico"
!define MUI_ABORTWARNING
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipDirectoryOnUpgrade
!define MUI_DIRECTORYPAGE_TEXT_TOP "${APP} 只能安装在 Program Files 文件夹之内。"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION StartClientAsDesktopUser
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; A line in the details view and in %TEMP%\PeloraVPN-setup.log (the silent run's only record).
!macro LOG text
  DetailPrint `${text}`
  Push `${text}`
  Call ${__LOG_PREFIX}AppendLog
!macroend

; Tells the user, leaves the log line and ends with the exit code: nothing after it is written.
!macro FAIL code text
  !insertmacro LOG `${text}`
  MessageBox MB_ICONSTOP|MB_OK `${text}` /SD IDOK
  SetErrorLevel ${code}
  Quit
!macroend

!macro COMMON_FUNCTIONS un
!define /redef __LOG_PREFIX "${un}"

Function ${un}AppendLog
  Exch $0
  Push $1
  ClearErrors
  FileOpen $1 "$TEMP\${APP}-setup.log" a
  ${IfNot} ${Errors}
    FileSeek $1 0 END
    FileWriteUTF16LE /BOM $1 "$0$\r$\n"
    FileClose $1
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; Stops the tunnel service if it runs: it runs wireguard\wireguard.exe from the install folder,
; which could then be neither replaced nor removed.
Function ${un}StopTunnelService
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r4'
  ${If} $4 P= 0
    !insertmacro LOG "无法打开服务管理器；跳过隧道服务"
    Return
  ${EndIf}
  ; SERVICE_STOP | SERVICE_QUERY_STATUS
  System::Call 'advapi32::OpenServiceW(p r4, w "${TUNNEL_SERVICE}", i 0x24) p .r5'
  ${If} $5 P= 0
    System::Call 'advapi32::CloseServiceHandle(p r4)'
    !insertmacro LOG "隧道服务 ${TUNNEL_SERVICE} 不存在"
    Return
  ${EndIf}
  ; SERVICE_STATUS: seven DWORDs, the second the state (1 stopped).
  System::Call '*(i, i, i, i, i, i, i) p .r6'
  System::Call 'advapi32::QueryServiceStatus(p r5, p r6) i .r7'
  System::Call '*$6(i, i .r8)'
  ${If} $8 = 1
    !insertmacro LOG "隧道服务 ${TUNNEL_SERVICE} 未运行"
  ${Else}
    !insertmacro LOG "正在停止隧道服务 ${TUNNEL_SERVICE}"
    System::Call 'advapi32::ControlService(p r5, i 1, p r6) i .r7'
    StrCpy $9 0
    ${Do}
      System::Call 'advapi32::QueryServiceStatus(p r5, p r6) i .r7'
      System::Call '*$6(i, i .r8)'
      ${IfThen} $8 = 1 ${|} ${ExitDo} ${|}
      IntOp $9 $9 + 1
      ${IfThen} $9 >= ${WAIT_STEPS} ${|} ${ExitDo} ${|}
      Sleep 100
    ${Loop}
  ${EndIf}
  System::Free $6
  System::Call 'advapi32::CloseServiceHandle(p r5)'
  System::Call 'advapi32::CloseServiceHandle(p r4)'
  ${If} $8 <> 1
    !insertmacro FAIL 3 "无法停止隧道服务 ${TUNNEL_SERVICE}，请稍后重试。"
  ${EndIf}
  !insertmacro LOG "隧道服务已停止"
FunctionEnd

; Counts the PeloraVPN.exe processes of every session into $R0. With $R1 = 1 it asks each to
; close the way the window's close button does (taskkill without /f posts WM_CLOSE).
Function ${un}ScanClients
  StrCpy $R0 0
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r4'
  ; PROCESSENTRY32W on x64: size, usage, id, padding, heap id, module id, threads, parent,
  ; priority, flags, the 260-character name, padding to 568 bytes.
  System::Call '*(&l4, i, i, i, p, i, i, i, i, i, &w260, i) p .r5'
  System::Call 'kernel32::Process32FirstW(p r4, p r5) i .r6'
  ${DoWhile} $6 <> 0
    System::Call '*$5(i, i, i .r7, i, p, i, i, i, i, i, &w260 .r8)'
    ${If} $8 == "${APP}.exe"
      IntOp $R0 $R0 + 1
      ${If} $R1 = 1
        !insertmacro LOG "请求 ${APP}.exe（进程 $7）关闭"
        nsExec::Exec '"$SYSDIR\taskkill.exe" /pid $7'
        Pop $9
      ${EndIf}
    ${EndIf}
    System::Call 'kernel32::Process32NextW(p r4, p r5) i .r6'
  ${Loop}
  System::Free $5
  System::Call 'kernel32::CloseHandle(p r4)'
FunctionEnd

; Asks every running client, of any session, to close and waits for each to end.
Function ${un}CloseClients
  StrCpy $R1 1
  Call ${un}ScanClients
  ${IfThen} $R0 = 0 ${|} Return ${|}
  StrCpy $R1 0
  StrCpy $R2 0
  ${Do}
    Sleep 100
    Call ${un}ScanClients
    ${If} $R0 = 0
      !insertmacro LOG "${APP} 已关闭"
      Return
    ${EndIf}
    IntOp $R2 $R2 + 1
  ${LoopUntil} $R2 >= ${WAIT_STEPS}
  !insertmacro FAIL 6 "${APP} 仍在运行（也可能在其他用户的会话中），请先关闭后再继续。"
FunctionEnd

; Waits until the file on the stack can be opened for writing (a client or service that has
; just ended may hold it a little longer); returns 1 when it can or does not exist, else 0.
Function ${un}WaitWritable
  Exch $0
  Push $1
  Push $2
  StrCpy $2 0
  ${Do}
    ${IfNot} ${FileExists} "$0"
      StrCpy $1 1
      ${ExitDo}
    ${EndIf}
    ClearErrors
    FileOpen $1 "$0" a
    ${IfNot} ${Errors}
      FileClose $1
      StrCpy $1 1
      ${ExitDo}
    ${EndIf}
    StrCpy $1 0
    IntOp $2 $2 + 1
    ${IfThen} $2 >= ${WAIT_STEPS} ${|} ${ExitDo} ${|}
    Sleep 100
  ${Loop}
  Pop $2
  Exch $1
  Exch
  Pop $0
FunctionEnd
!macroend
!insertmacro COMMON_FUNCTIONS ""
!insertmacro COMMON_FUNCTIONS "un."
!define /redef __LOG_PREFIX ""

; 1 on the stack when the folder on the stack lies inside Program Files (not Program Files
; itself), after resolving "." and ".." the way Windows will.
Function InsideProgramFiles
  Exch $0
  Push $1
  Push $2
  System::Call 'kernel32::GetFullPathNameW(w r0, i ${NSIS_MAX_STRLEN}, w .r1, p 0) i .r2'
  ${If} $2 = 0
    StrCpy $1 $0
  ${EndIf}
  StrCpy $0 "$PROGRAMFILES64\"
  StrLen $2 $0
  StrCpy $2 $1 $2
  ${If} $2 == $0
  ${AndIf} $1 != $0
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

!macro CHECKED_FILE target source
  ClearErrors
  File "/oname=${target}" "${source}"
  ${If} ${Errors}
    !insertmacro FAIL 4 "无法写入 $OUTDIR\${target}（文件可能正被占用）。安装未完成，请关闭 ${APP} 后重新运行安装程序。"
  ${EndIf}
!macroend

!macro WAIT_WRITABLE path
  Push "${path}"
  Call WaitWritable
  Pop $0
  ${If} $0 <> 1
    !insertmacro FAIL 4 "无法替换 ${path}：文件正被占用。请关闭所有用户的 ${APP} 后重新运行安装程序。"
  ${EndIf}
!macroend

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP|MB_OK "${APP} 需要 64 位 Windows。" /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\${APP}.exe"
    Push $0
    Call InsideProgramFiles
    Pop $1
    ${If} $1 = 1
      StrCpy $Existing $0
      StrCpy $INSTDIR $0
    ${Else}
      ; An earlier installer let the folder be anywhere: this one moves the program into
      ; Program Files and removes the old copy.
      StrCpy $Legacy $0
      ${If} $INSTDIR == $0
        StrCpy $INSTDIR "$PROGRAMFILES64\${APP}"
      ${EndIf}
    ${EndIf}
  ${EndIf}
FunctionEnd

Function SkipDirectoryOnUpgrade
  ${IfThen} $Existing != "" ${|} Abort ${|}
FunctionEnd

Function .onVerifyInstDir
  Push $INSTDIR
  Call InsideProgramFiles
  Pop $0
  ${IfThen} $0 <> 1 ${|} Abort ${|}
FunctionEnd

; The installer runs elevated; the client must run as the desktop's user, unelevated, with that
; user's proxy settings and profile. The shell's own process (explorer) starts it for us, as a
; click in the Start menu would.
Function StartClientAsDesktopUser
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\${APP}.exe"'
FunctionEnd

!macro RETURN_IF_LINK path
  System::Call 'kernel32::GetFileAttributesW(w "${path}") i .r2'
  ; FILE_ATTRIBUTE_REPARSE_POINT
  ${If} $2 <> -1
    IntOp $2 $2 & 0x400
    ${If} $2 <> 0
      !insertmacro LOG "${path} 是链接，旧位置保持原样"
      Return
    ${EndIf}
  ${EndIf}
!macroend

; Removes the program's own files from an earlier folder outside Program Files. Such a folder
; may be writable by users, so nothing behind a link or junction there is followed.
Function RemoveLegacyCopy
  ${IfThen} $Legacy == "" ${|} Return ${|}
  ${IfThen} $Legacy == $INSTDIR ${|} Return ${|}
  !insertmacro LOG "移除旧位置 $Legacy 中的 ${APP}"
  !insertmacro RETURN_IF_LINK "$Legacy"
  !insertmacro RETURN_IF_LINK "$Legacy\resources"
  !insertmacro RETURN_IF_LINK "$Legacy\wireguard"
  Delete "$Legacy\${APP}.exe"
  Delete "$Legacy\uninstall.exe"
  Delete "$Legacy\resources\*.*"
  RMDir "$Legacy\resources"
  Delete "$Legacy\wireguard\wireguard.exe"
  Delete "$Legacy\wireguard\wg.exe"
  RMDir "$Legacy\wireguard"
  RMDir "$Legacy"
FunctionEnd

Section "${APP}"
  !insertmacro LOG "安装 ${APP} ${VERSION} 到 $INSTDIR"
  Push $INSTDIR
  Call InsideProgramFiles
  Pop $0
  ${If} $0 <> 1
    !insertmacro FAIL 5 "${APP} 只能安装在 $PROGRAMFILES64 之内，无法安装到 $INSTDIR。"
  ${EndIf}

  Call StopTunnelService
  Call CloseClients
  ; The program files a running client or the tunnel service holds: all must be free before
  ; the first is written.
  !insertmacro WAIT_WRITABLE "$INSTDIR\${APP}.exe"
  !insertmacro WAIT_WRITABLE "$INSTDIR\uninstall.exe"
  !insertmacro WAIT_WRITABLE "$INSTDIR\wireguard\wireguard.exe"
  !insertmacro WAIT_WRITABLE "$INSTDIR\wireguard\wg.exe"

  SetOutPath "$INSTDIR"
  !insertmacro CHECKED_FILE "${APP}.exe" "${STAGE}\${APP}.exe"
  SetOutPath "$INSTDIR\resources"
  ClearErrors
  File /r "${STAGE}\resources\*.*"
  ${If} ${Errors}
    !insertmacro FAIL 4 "无法写入 $INSTDIR\resources。安装未完成，请关闭 ${APP} 后重新运行安装程序。"
  ${EndIf}
!ifdef WITH_WIREGUARD
  SetOutPath "$INSTDIR\wireguard"
  !insertmacro CHECKED_FILE "wireguard.exe" "${STAGE}\wireguard\wireguard.exe"
  !insertmacro CHECKED_FILE "wg.exe" "${STAGE}\wireguard\wg.exe"
!endif
  SetOutPath "$INSTDIR"
  ClearErrors
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ${If} ${Errors}
    !insertmacro FAIL 4 "无法写入 $INSTDIR\uninstall.exe。安装未完成。"
  ${EndIf}

  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\${APP}.exe" "" "$INSTDIR\${APP}.exe" 0
  CreateShortcut "$DESKTOP\${APP}.lnk" "$INSTDIR\${APP}.exe" "" "$INSTDIR\${APP}.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
!ifdef URL_INFO_ABOUT
  WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "${URL_INFO_ABOUT}"
!endif
!ifdef HELP_LINK
  WriteRegStr HKLM "${UNINSTALL_KEY}" "HelpLink" "${HELP_LINK}"
!endif
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${APP}.exe",0'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
  Call RemoveLegacyCopy
  !insertmacro LOG "${APP} ${VERSION} 已安装"
SectionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

!define /redef __LOG_PREFIX "un."
Section "Uninstall"
  ; The tunnel service outlives the client; without the client's WireGuard it cannot be
  ; removed later.
  Call un.StopTunnelService
  nsExec::Exec '"$SYSDIR\sc.exe" delete "${TUNNEL_SERVICE}"'
  Pop $0
  Call un.CloseClients
  ; A client that was killed left this user's proxy settings pointing at it, with a journal of
  ; what they were: the program itself puts them back, if they are still its own.
  ${If} ${FileExists} "$INSTDIR\${APP}.exe"
    nsExec::Exec /TIMEOUT=15000 '"$INSTDIR\${APP}.exe" --restore-proxy'
    Pop $0
    !insertmacro LOG "恢复代理设置：$0"
  ${EndIf}

  Delete "$SMPROGRAMS\${APP}.lnk"
  Delete "$DESKTOP\${APP}.lnk"
  ; A client that has just ended may hold its program file a little longer.
  Push "$INSTDIR\${APP}.exe"
  Call un.WaitWritable
  Pop $0
  Delete "$INSTDIR\${APP}.exe"
  RMDir /r "$INSTDIR\resources"
  RMDir /r "$INSTDIR\wireguard"
  Delete "$INSTDIR\uninstall.exe"
  ; Only an empty folder goes: anything else in it is not ours. The user's data in the
  ; profile (.tarnvale) is left alone.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
