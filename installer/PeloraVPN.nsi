; Installer of PeloraVPN for all users: the program, resources\ and, when the build was given
; WireGuard's executables, wireguard\. Silent with /S. Built by the CMake target "installer":
;   makensis -DVERSION=1.0.0 -DPUBLISHER=... -DSTAGE=<folder with PeloraVPN.exe and resources\>
;            [-DWITH_WIREGUARD] -DOUTFILE=<setup.exe> PeloraVPN.nsi
; A 64-bit installer for a 64-bit program: it sees the real Program Files, System32 and
; registry, and runs under a 64-bit-only Wine.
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

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

!define APP "PeloraVPN"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
; The tunnel service WireGuard for Windows installs for the client's tunnel ($$ is a plain $).
!define TUNNEL_SERVICE "WireGuardTunnel$$Tarnvale"

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${APP}"
BrandingText "${APP} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${APP}"
VIAddVersionKey /LANG=2052 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=2052 "FileDescription" "${APP} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${STAGE}\resources\app_icon.ico"
!define MUI_UNICON "${STAGE}\resources\app_icon.ico"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${APP}.exe"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; Asks a running client to close (its main window is titled "PeloraVPN") and gives it a few
; seconds; files in use could not be replaced or removed.
!macro CLOSE_RUNNING_CLIENT un
Function ${un}CloseRunningClient
  StrCpy $1 0
  loop:
    FindWindow $0 "" "${APP}"
    ${If} $0 == 0
      Return
    ${EndIf}
    ${If} $1 == 0
      SendMessage $0 ${WM_CLOSE} 0 0
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 > 50
      MessageBox MB_ICONSTOP|MB_OK "${APP} 正在运行，请先关闭后再继续。" /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    Sleep 100
    Goto loop
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_CLIENT ""
!insertmacro CLOSE_RUNNING_CLIENT "un."

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP|MB_OK "${APP} 需要 64 位 Windows。" /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
  Call CloseRunningClient
FunctionEnd

Section "${APP}"
  SetOutPath "$INSTDIR"
  File "${STAGE}\${APP}.exe"
  SetOutPath "$INSTDIR\resources"
  File /r "${STAGE}\resources\*.*"
!ifdef WITH_WIREGUARD
  SetOutPath "$INSTDIR\wireguard"
  File "${STAGE}\wireguard\wireguard.exe"
  File "${STAGE}\wireguard\wg.exe"
!endif
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\${APP}.exe" "" "$INSTDIR\${APP}.exe" 0
  CreateShortcut "$DESKTOP\${APP}.lnk" "$INSTDIR\${APP}.exe" "" "$INSTDIR\${APP}.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${APP}.exe",0'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  Call un.CloseRunningClient
FunctionEnd

Section "Uninstall"
  ; The tunnel service outlives the client; without the client's WireGuard it cannot be
  ; removed later. Failures (no such service) are expected and ignored.
  nsExec::Exec '"$SYSDIR\sc.exe" stop "${TUNNEL_SERVICE}"'
  Pop $0
  nsExec::Exec '"$SYSDIR\sc.exe" delete "${TUNNEL_SERVICE}"'
  Pop $0

  Delete "$SMPROGRAMS\${APP}.lnk"
  Delete "$DESKTOP\${APP}.lnk"
  ; A client whose window has closed may still be ending: its program file stays locked until
  ; it has, so give it up to 15 s.
  StrCpy $1 0
  delete_exe:
    Delete "$INSTDIR\${APP}.exe"
    IfFileExists "$INSTDIR\${APP}.exe" 0 exe_gone
    IntOp $1 $1 + 1
    IntCmp $1 150 exe_gone 0 exe_gone
    Sleep 100
    Goto delete_exe
  exe_gone:
  RMDir /r "$INSTDIR\resources"
  RMDir /r "$INSTDIR\wireguard"
  Delete "$INSTDIR\uninstall.exe"
  ; Only an empty folder goes: anything else in it is not ours. The user's data in the
  ; profile (.tarnvale) is left alone.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
