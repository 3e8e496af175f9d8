; The musicians' setup: one program that installs the Quorval Engine and then the plug-in, by
; running their two Windows Installer packages (the same ones IT deploys) with verbose logs, in a
; wizard: welcome, licence, the plug-in's folder (the CLAP folder every host searches), progress,
; finish. /S installs silently for scripts; /CLAPDIR=<folder> chooses the plug-in's folder and
; /D=<folder> (last, unquoted) the product folder.
;
; Built by scripts/package-windows.sh with makensis:
;   makensis -DVERSION=2.1.2.3 -DENGINE_MSI=<path> -DPLUGIN_MSI=<path> -DLICENCE=<path>
;            -DICON=<path> -DOUTFILE=<path> setup.nsi
;
; Exit codes: 0 installed; 3010 installed, a restart puts a file in use in place; any other code is
; the failing package's msiexec exit code (1603 failed and rolled back, 1618 another installation
; is running, 1602 cancelled), after a message that names the package, its message and its log.

Unicode true
; The 64-bit stub: the product is 64-bit, and so are the registry views it reads.
Target amd64-unicode
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ManifestDPIAware true

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "WordFunc.nsh"
!include "TextFunc.nsh"
!include "FileFunc.nsh"

!define PRODUCT "Bravuna Lyreon"
!define MAKER "Velmora Sonics, Inc"
!define PRODUCT_KEY "Software\Velmora Sonics, Inc\Bravuna Lyreon"
!define ENGINE_KEY "Software\Velmora Sonics, Inc\Quorval"
!define CLAP_FOLDER "$COMMONFILES64\CLAP\Velmora Sonics"
!define ENGINE_MSI_NAME "Quorval-Reference-Engine-${VERSION}-x64.msi"
!define PLUGIN_MSI_NAME "Bravuna-Lyreon-${VERSION}-x64.msi"

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION} Setup"
OutFile "${OUTFILE}"
BrandingText "${MAKER}"
; The product folder: the installed version's, as its installer remembered it, else Program Files.
InstallDir "$PROGRAMFILES64\Velmora Sonics\${PRODUCT}"
InstallDirRegKey HKLM "${PRODUCT_KEY}" "install_dir"
ShowInstDetails show

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${MAKER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "© ${MAKER}"

Var EngineLog
Var PluginLog
Var FinishText
Var PackageDir
Var ClapDir

!define MUI_ICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TITLE "Welcome to ${PRODUCT} ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "This wizard installs ${PRODUCT}, a CLAP instrument by ${MAKER}, and the Quorval Engine that makes its sound.$\r$\n$\r$\nClose your music software (DAW) before you continue: a host that has ${PRODUCT} loaded keeps the old plug-in until Windows restarts.$\r$\n$\r$\nClick Next to continue."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${LICENCE}"
!define MUI_DIRECTORYPAGE_VARIABLE $ClapDir
!define MUI_DIRECTORYPAGE_TEXT_TOP "Setup installs the ${PRODUCT} plug-in (Bravuna Lyreon.clap) into the folder below: the CLAP folder that every CLAP host searches. Choose another folder only if your host searches it too.$\r$\n$\r$\nThe Quorval Engine and the product folder (with the diagnostic command lyreon-doctor.exe) go into Program Files."
!define MUI_DIRECTORYPAGE_TEXT_DESTINATION "CLAP plug-in folder"
!insertmacro MUI_PAGE_DIRECTORY
; The progress page stays when done: its details say what went where.
!define MUI_FINISHPAGE_NOAUTOCLOSE
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "${PRODUCT} is installed"
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION RunDoctor
!define MUI_FINISHPAGE_RUN_TEXT "Check the installation now (runs lyreon-doctor.exe)"
!define MUI_FINISHPAGE_RUN_NOTCHECKED
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_LANGUAGE "English"

; The plug-in's folder: /CLAPDIR=<folder>, else the installed version's, as its installer
; remembered it, else the CLAP folder. Without a trailing backslash, which would escape the quote
; after it on msiexec's command line.
Function .onInit
    SetRegView 64
    ReadRegStr $ClapDir HKLM "${PRODUCT_KEY}" "clap_dir"
    StrCmp $ClapDir "" 0 +2
        StrCpy $ClapDir "${CLAP_FOLDER}"
    ${GetParameters} $1
    ClearErrors
    ${GetOptions} $1 "/CLAPDIR=" $0
    IfErrors +2
        StrCpy $ClapDir $0
    loop:
        StrCpy $0 $ClapDir 1 -1
        StrCmp $0 "\" 0 done
        StrCpy $ClapDir $ClapDir -1
        Goto loop
    done:
FunctionEnd

; The folder the two packages are unpacked into: a new one under Windows' own Temp folder, made
; by this elevated process with an access list of SYSTEM and Administrators only. In the user's
; Temp folder ($PLUGINSDIR) a program of the user's running without elevation could change a
; package between its unpacking and msiexec's reading it, and so run its own code elevated.
; CreateDirectoryW fails when the name exists already, so a folder someone else made is never used.
Function MakePackageFolder ; out: $PackageDir
    System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", i 1, *p .r3, p 0) i .r2'
    ${If} $2 = 0
        Goto failed
    ${EndIf}
    ; SECURITY_ATTRIBUTES: nLength, padding, lpSecurityDescriptor, bInheritHandle, padding.
    System::Call '*(i 24, i 0, p r3, i 0, i 0) p .r4'
    ${For} $5 1 20
        GetTempFileName $0 "$WINDIR\Temp"
        Delete $0
        System::Call 'kernel32::CreateDirectoryW(w r0, p r4) i .r2'
        ${If} $2 <> 0
            StrCpy $PackageDir $0
            ${Break}
        ${EndIf}
    ${Next}
    System::Free $4
    System::Call 'kernel32::LocalFree(p r3)'
    StrCmp $PackageDir "" failed
    Return
    failed:
        MessageBox MB_OK|MB_ICONSTOP "Setup could not make a folder to unpack its packages into in $WINDIR\Temp." /SD IDOK
        SetErrorLevel 1603
        Abort
FunctionEnd

Function .onInstSuccess
    RMDir /r $PackageDir
FunctionEnd

Function .onInstFailed
    StrCmp $PackageDir "" +2
    RMDir /r $PackageDir
FunctionEnd

; The finish page's check: the doctor's report in a console window that stays open.
Function RunDoctor
    Exec '"$SYSDIR\cmd.exe" /k ""$INSTDIR\lyreon-doctor.exe""'
FunctionEnd

; The text of an msiexec exit code, for the codes a musician can meet.
Function ExitCodeText ; in: $0 the code; out: $1 the text
    ${Select} $0
    ${Case} 1602
        StrCpy $1 "The installation was cancelled."
    ${Case} 1618
        StrCpy $1 "Another installation is running. Wait for it to finish, then run this setup again."
    ${Case} 1625
        StrCpy $1 "A system policy forbids this installation. Ask your administrator."
    ${Case} 1633
        StrCpy $1 "This package is for 64-bit Windows."
    ${CaseElse}
        StrCpy $1 "The installation failed and was rolled back (exit code $0)."
    ${EndSelect}
FunctionEnd

; Why a package failed, from its log: Windows Installer's own message, the first line
; "... Product: <name> -- <message>" that is not the closing "Installation failed."; else, when the
; log shows that a newer version is installed (wine's msiexec logs no message), that; else $1 stays.
Function LogMessage ; in: $R2 the log, $R1 the package's name; out: $1 the message
    StrCpy $8 ""
    ClearErrors
    FileOpen $3 $R2 r
    IfErrors done
    loop:
        ClearErrors
        FileRead $3 $4
        IfErrors close
        ${WordFind} $4 "WIX_DOWNGRADE_DETECTED = {" "E+1}" $5
        IfErrors 0 +2
            Goto product
        StrCpy $8 "A newer version of $R1 is already installed: this setup cannot replace it with an older one."
        Goto loop
    product:
        ClearErrors
        ${WordFind} $4 "Product: " "E+1}" $5
        IfErrors loop
        ${WordFind} $5 " -- " "E+1}" $6
        IfErrors loop
        ${TrimNewLines} $6 $6
        StrCpy $7 $6 13
        StrCmp $7 "Installation " loop
        StrCpy $1 $6
        FileClose $3
        Return
    close:
        FileClose $3
        StrCmp $8 "" done
        StrCpy $1 $8
    done:
FunctionEnd

; Runs one package: $R0 its path, $R1 its name for the user, $R2 its log, $R3 further properties.
; Stops the setup with the package's exit code when it fails.
Function RunPackage
    DetailPrint "Installing $R1 (log: $R2)"
    ClearErrors
    ExecWait '"$SYSDIR\msiexec.exe" /i "$R0" /qn /norestart /l*v "$R2" $R3' $0
    ${If} ${Errors}
        StrCpy $0 1603
        StrCpy $1 "msiexec could not be started."
    ${ElseIf} $0 == 0
        DetailPrint "$R1: installed"
        Return
    ${ElseIf} $0 == 3010
        DetailPrint "$R1: installed; a file in use is replaced when Windows restarts"
        SetRebootFlag true
        Return
    ${Else}
        Call ExitCodeText
        Call LogMessage
    ${EndIf}
    DetailPrint "$R1: failed with exit code $0: $1"
    MessageBox MB_OK|MB_ICONSTOP "$R1 could not be installed (exit code $0):$\r$\n$\r$\n$1$\r$\n$\r$\nThe installer's log: $R2" /SD IDOK
    SetErrorLevel $0
    Abort
FunctionEnd

Section "Install"
    Call MakePackageFolder
    SetOutPath $PackageDir
    File "/oname=${ENGINE_MSI_NAME}" "${ENGINE_MSI}"
    File "/oname=${PLUGIN_MSI_NAME}" "${PLUGIN_MSI}"
    ; Out of the folder, so that it can be removed at the end.
    SetOutPath $TEMP
    StrCpy $EngineLog "$TEMP\Quorval-Reference-Engine-${VERSION}-install.log"
    StrCpy $PluginLog "$TEMP\Bravuna-Lyreon-${VERSION}-install.log"

    ; The engine first: the plug-in needs it when a host opens it.
    StrCpy $R0 "$PackageDir\${ENGINE_MSI_NAME}"
    StrCpy $R1 "Quorval Reference Engine"
    StrCpy $R2 $EngineLog
    StrCpy $R3 ""
    Call RunPackage
    StrCpy $R0 "$PackageDir\${PLUGIN_MSI_NAME}"
    StrCpy $R1 "${PRODUCT}"
    StrCpy $R2 $PluginLog
    StrCpy $R3 'INSTALLDIR="$INSTDIR" CLAPDIR="$ClapDir"'
    Call RunPackage

    ; What went where, as the packages wrote it, for the finish page.
    ReadRegStr $0 HKLM "${PRODUCT_KEY}" "clap_path"
    ReadRegStr $1 HKLM "${ENGINE_KEY}" "path_x64"
    ReadRegStr $2 HKLM "${PRODUCT_KEY}" "base_dir"
    StrCpy $FinishText "Plug-in: $0$\r$\nEngine: $1$\r$\nProduct folder: $2$\r$\nThen rescan the plug-ins in your CLAP host."
    DetailPrint "The plug-in: $0"
    DetailPrint "The Quorval Engine: $1"
    DetailPrint "The product folder: $2"
    ${If} ${RebootFlag}
    ${AndIf} ${Silent}
        SetErrorLevel 3010
    ${EndIf}
SectionEnd
