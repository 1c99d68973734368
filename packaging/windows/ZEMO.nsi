; The Windows installer of ZEMO Conf, one per architecture, built on Linux
; with makensis (tools/build-windows):
;   makensis -INPUTCHARSET UTF8 -DARCH=x86_64|i686 -DSOURCE_DIR=DIR -DVERSION=1.0.0.0 -DOUTFILE=FILE ZEMO.nsi
; makensis works in this folder, so SOURCE_DIR and OUTFILE are absolute.
; SOURCE_DIR holds ZEMO.exe, zemo-ctl.exe and our QZUSB.dll. The installer
; puts ZEMO.exe in place with a Start-menu entry and an uninstaller, and
; zemo-ctl.exe beside it, which finds the transport library as ZEMO.exe does. QZUSB.dll is the user's choice: the
; adapter maker's driver (nothing installed), or ours, which reaches the
; adapter through its COM port (the component "QZUSB.dll ...", off unless
; chosen; /COMDLL chooses it for a silent install, /S). The journal is linked
; into ZEMO.exe and kept in the user's %LOCALAPPDATA%\ZEMO, which the
; uninstaller leaves: it is the user's record.
Unicode true
!if "${ARCH}" == "x86_64"
  Target amd64-unicode
  !define PROGRAMS "$PROGRAMFILES64"
!else if "${ARCH}" == "i686"
  Target x86-unicode
  !define PROGRAMS "$PROGRAMFILES"
!else
  !error "ARCH must be x86_64 or i686"
!endif

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh

!define PRODUCT "ZEMO Conf"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZEMO Conf"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "${PROGRAMS}\${PRODUCT}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ManifestDPIAware true

VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=1049 "ProductName" "ZEMO"
VIAddVersionKey /LANG=1049 "FileDescription" "Установка ZEMO Conf"
VIAddVersionKey /LANG=1049 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "ProductVersion" "${VERSION}"

!define MUI_ICON "zemo.ico"
!define MUI_UNICON "zemo.ico"
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

Section "ZEMO Conf" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${SOURCE_DIR}/ZEMO.exe"
  File "${SOURCE_DIR}/zemo-ctl.exe"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  SetShellVarContext all
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\ZEMO.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Удалить ${PRODUCT}.lnk" "$INSTDIR\Uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ZEMO.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Off by default: with the maker's driver installed, its QZUSB.dll is found
; in the system folder. Ours beside ZEMO.exe would be found first.
Section /o "QZUSB.dll для адаптера на COM-порту (вместо драйвера производителя)" SecComDll
  SetOutPath "$INSTDIR"
  File "${SOURCE_DIR}/QZUSB.dll"
  ; The uninstaller removes only a QZUSB.dll that this installer put there.
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "OurQZUSB" 1
SectionEnd

Function .onInit
  !if "${ARCH}" == "x86_64"
    SetRegView 64
  !endif
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/COMDLL" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecComDll}
  ${EndIf}
FunctionEnd

Function un.onInit
  !if "${ARCH}" == "x86_64"
    SetRegView 64
  !endif
FunctionEnd

Section "Uninstall"
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "OurQZUSB"
  ${If} $0 == 1
    Delete "$INSTDIR\QZUSB.dll"
  ${EndIf}
  Delete "$INSTDIR\ZEMO.exe"
  Delete "$INSTDIR\zemo-ctl.exe"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Удалить ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
