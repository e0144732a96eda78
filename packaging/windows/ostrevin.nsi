; The Windows installer: a per-user install (no administrator rights) into
; %LOCALAPPDATA%\Programs\<NAME>, a Start Menu shortcut, and an uninstaller
; registered under the user's Uninstall key.
;
; tools/release/build-installer.sh builds it; it passes these defines:
;   NAME             display name and install folder ("Ostrevin")
;   IDENTIFIER       application identifier: the Uninstall key's name and the
;                    folder of the user's data under %LOCALAPPDATA%
;   EXE              the program file inside the payload ("ostrevin.exe")
;   VERSION          "0.1.10"; VERSION_NUMBERS "0.1.10.0"
;   ICON             the program's .ico
;   FILES            an include file of SetOutPath/File lines for the payload
;   UNFILES          the matching Delete/RMDir lines for the uninstaller
;   OUTFILE          where the installer is written
;   ENGINE_SETUP     "ostrevin-engine-setup.exe" when the payload holds the web
;                    engine's set-up, run from the install folder when the
;                    system has no web engine; left out only in test installers
;
; Command line (besides NSIS's own /S and /D=):
;   /P       passive: progress only, no questions, closes by itself
;   /UPDATE  an update over an existing install: the user's data stays, and the
;            shortcuts the user has (moved, renamed or removed) are left as they are
;   /R       start the installed program when done
;   /ARGS …  the program's arguments, as one command-line text, up to the next
;            unquoted word that starts with "/" (the updater quotes every
;            argument containing "/", so none of them can end the list early)

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
!define SHORTCUT "$SMPROGRAMS\${NAME}.lnk"

Name "${NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${NAME}"
; An update lands where the earlier version was installed.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${NAME} ${VERSION}"

VIProductVersion "${VERSION_NUMBERS}"
VIFileVersion "${VERSION_NUMBERS}"
VIAddVersionKey /LANG=0 "ProductName" "${NAME}"
VIAddVersionKey /LANG=0 "CompanyName" "ostrevin"
VIAddVersionKey /LANG=0 "FileDescription" "${NAME} installer"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "ostrevin"

Var Passive
Var Update
Var Restart
Var ProgramArgs
Var Token
Var CollectingArgs

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_PARAMETERS "$ProgramArgs"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "PortugueseBR"
!insertmacro MUI_LANGUAGE "Japanese"

LangString StillRunning ${LANG_ENGLISH} "${NAME} is still running. Close it, then choose Retry."
LangString StillRunning ${LANG_PORTUGUESEBR} "O ${NAME} ainda está aberto. Feche-o e escolha Repetir."
LangString StillRunning ${LANG_JAPANESE} "${NAME} はまだ実行中です。終了してから「再試行」を選んでください。"
LangString RemoveData ${LANG_ENGLISH} "Also remove your ${NAME} settings and the remembered sign-in?"
LangString RemoveData ${LANG_PORTUGUESEBR} "Remover também as configurações do ${NAME} e o login lembrado?"
LangString RemoveData ${LANG_JAPANESE} "${NAME} の設定と保存されたサインインも削除しますか？"
LangString EngineMissing ${LANG_ENGLISH} "${NAME} is installed, but it needs the Microsoft Edge WebView2 Runtime, which could not be installed now.$\r$\n$\r$\nGet the Evergreen Runtime from https://developer.microsoft.com/microsoft-edge/webview2/ and install it, then start ${NAME}."
LangString EngineMissing ${LANG_PORTUGUESEBR} "O ${NAME} foi instalado, mas precisa do Microsoft Edge WebView2 Runtime, que não pôde ser instalado agora.$\r$\n$\r$\nBaixe o Evergreen Runtime em https://developer.microsoft.com/microsoft-edge/webview2/, instale-o e depois abra o ${NAME}."
LangString EngineMissing ${LANG_JAPANESE} "${NAME} はインストールされましたが、動作に必要な Microsoft Edge WebView2 ランタイムを今はインストールできませんでした。$\r$\n$\r$\nhttps://developer.microsoft.com/microsoft-edge/webview2/ から Evergreen ランタイムを入手してインストールし、${NAME} を起動してください。"

; ---- Command line ----

; Takes the word in $Token: a switch of ours, or one of the program's arguments
; while the /ARGS list is open.
Function TakeToken
  ${If} $Token == ""
    Return
  ${EndIf}
  ${If} $CollectingArgs == 1
    StrCpy $0 $Token 1
    ${If} $0 != "/"
      ${If} $ProgramArgs == ""
        StrCpy $ProgramArgs $Token
      ${Else}
        StrCpy $ProgramArgs "$ProgramArgs $Token"
      ${EndIf}
      Return
    ${EndIf}
    StrCpy $CollectingArgs 0
  ${EndIf}
  ${If} $Token S== "/P"
    StrCpy $Passive 1
  ${ElseIf} $Token S== "/UPDATE"
    StrCpy $Update 1
  ${ElseIf} $Token S== "/R"
    StrCpy $Restart 1
  ${ElseIf} $Token S== "/ARGS"
    StrCpy $CollectingArgs 1
  ${EndIf}
FunctionEnd

; Splits the command line into words the way programs read theirs: spaces and
; tabs separate words outside double quotes; a quote after an odd number of
; backslashes is part of the text. Words keep their quotes, so the program's
; arguments reach it exactly as the updater wrote them.
Function ReadCommandLine
  ${GetParameters} $1
  StrLen $2 $1
  StrCpy $3 0          ; position
  StrCpy $4 0          ; inside quotes
  StrCpy $5 0          ; backslashes just before
  StrCpy $Token ""
  ${DoWhile} $3 < $2
    StrCpy $6 $1 1 $3
    StrCpy $7 0
    ${If} $6 == " "
    ${OrIf} $6 == "$\t"
      StrCpy $7 1
    ${EndIf}
    ${If} $4 == 0
    ${AndIf} $7 == 1
      Call TakeToken
      StrCpy $Token ""
      StrCpy $5 0
    ${Else}
      ${If} $6 == '"'
        IntOp $7 $5 % 2
        ${If} $7 == 0
          IntOp $4 1 - $4
        ${EndIf}
      ${EndIf}
      ${If} $6 == "\"
        IntOp $5 $5 + 1
      ${Else}
        StrCpy $5 0
      ${EndIf}
      StrCpy $Token "$Token$6"
    ${EndIf}
    IntOp $3 $3 + 1
  ${Loop}
  Call TakeToken
FunctionEnd

Function .onInit
  StrCpy $Passive 0
  StrCpy $Update 0
  StrCpy $Restart 0
  StrCpy $ProgramArgs ""
  StrCpy $CollectingArgs 0
  Call ReadCommandLine
FunctionEnd

Function SkipWhenPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

; The updater ends the running program right after starting this installer;
; the program file can only be replaced once that has happened.
!macro WaitUntilClosed UN
Function ${UN}WaitUntilClosed
  StrCpy $8 0
  ${DoWhile} ${FileExists} "$INSTDIR\${EXE}"
    ClearErrors
    FileOpen $9 "$INSTDIR\${EXE}" a
    ${IfNot} ${Errors}
      FileClose $9
      ${Break}
    ${EndIf}
    IntOp $8 $8 + 1
    ${If} $8 > 60
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(StillRunning)" /SD IDCANCEL IDRETRY +2
      Abort "$(StillRunning)"
      StrCpy $8 0
    ${EndIf}
    Sleep 250
  ${Loop}
FunctionEnd
!macroend
!insertmacro WaitUntilClosed ""
!insertmacro WaitUntilClosed "un."

; ---- The web engine ----

!ifdef ENGINE_SETUP
; The runtime's client key: per machine in the 32-bit view, or per user. Its
; "pv" value holds the installed version; empty or 0.0.0.0 means none.
!define ENGINE_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
Var EngineVersion

Function ReadEngineVersion
  ClearErrors
  ReadRegStr $EngineVersion HKLM "SOFTWARE\WOW6432Node\${ENGINE_CLIENT}" "pv"
  ${If} $EngineVersion == ""
  ${OrIf} $EngineVersion == "0.0.0.0"
    ReadRegStr $EngineVersion HKCU "Software\${ENGINE_CLIENT}" "pv"
  ${EndIf}
  ${If} $EngineVersion == "0.0.0.0"
    StrCpy $EngineVersion ""
  ${EndIf}
FunctionEnd

; The program uses the engine installed on the system, never a copy of its
; own: when there is none, the engine's set-up fetches the publisher's
; bootstrapper, checks its signature and runs it silently. A failure leaves
; the program installed; only an interactive install says so in a message.
Function EnsureEngine
  Call ReadEngineVersion
  ${If} $EngineVersion != ""
    DetailPrint "The web engine is installed (version $EngineVersion)"
    Return
  ${EndIf}
  DetailPrint "The web engine is missing: installing it"
  ; The installed copy (the program offers it too when it finds no engine).
  ; Its messages go to the details list; no console window shows.
  nsExec::ExecToLog '"$INSTDIR\${ENGINE_SETUP}"'
  Pop $1
  Call ReadEngineVersion
  ${If} $1 == 0
  ${AndIf} $EngineVersion != ""
    DetailPrint "The web engine is installed (version $EngineVersion)"
    Return
  ${EndIf}
  DetailPrint "The web engine could not be installed (status $1); ${NAME} needs it: https://developer.microsoft.com/microsoft-edge/webview2/"
  ${IfNot} ${Silent}
  ${AndIf} $Passive != 1
    MessageBox MB_OK|MB_ICONEXCLAMATION "$(EngineMissing)"
  ${EndIf}
FunctionEnd
!endif

; ---- Install ----

Section "Install"
  Call WaitUntilClosed
  ; Set before the files change, so an update over an install whose key is
  ; gone still gets its shortcut.
  ClearErrors
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} ${Errors}
    StrCpy $0 ""
  ${EndIf}

  !include "${FILES}"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; An update keeps the shortcuts of an install it finds: the user may have
  ; moved or renamed them, and a second one would be a duplicate.
  ${If} $Update == 1
  ${AndIf} $0 != ""
    DetailPrint "Update: shortcuts left as they are"
  ${Else}
    CreateShortcut "${SHORTCUT}" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  ${EndIf}

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "ostrevin"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $1 $2 $3
  IntFmt $1 "0x%08X" $1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $1

  ; Updates check too: the user may have removed the engine since.
!ifdef ENGINE_SETUP
  Call EnsureEngine
!endif
SectionEnd

Function .onInstSuccess
  ${If} $Restart == 1
    SetOutPath "$INSTDIR"
    Exec '"$INSTDIR\${EXE}" $ProgramArgs'
  ${EndIf}
FunctionEnd

; ---- Uninstall ----

Section "Uninstall"
  Call un.WaitUntilClosed
  !include "${UNFILES}"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: never anything the user put there.
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The user's data (settings, web storage, the remembered sign-in) goes only
  ; when asked for; a silent uninstall keeps it.
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "$(RemoveData)" /SD IDNO IDNO +2
  RMDir /r "$LOCALAPPDATA\${IDENTIFIER}"
SectionEnd
