#!/bin/sh
# Checks a built module: it exports one function (clap_entry for the plug-in) and nothing else
# and, for Windows, imports only DLLs that every Windows system has.
# Usage: check-module.sh <module> [<export>]
set -eu
module=$1
expected=${2:-clap_entry}
status=0

case "$(od -An -c -N2 "$module" | tr -d ' ')" in
MZ)
    dump=$(x86_64-w64-mingw32-objdump -p "$module")
    exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        sed -n '2,$ s/^.*\] //p')
    imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p')
    for dll in $imports; do
        case "$(printf '%s' "$dll" | tr 'A-Z' 'a-z')" in
        kernel32.dll | user32.dll | advapi32.dll | shell32.dll | winmm.dll | wintrust.dll | \
            crypt32.dll | msi.dll | bcrypt.dll | msvcrt.dll | ole32.dll | gdi32.dll | \
            api-ms-win-crt-*.dll) ;;
        *)
            echo "imports a DLL that is not part of Windows: $dll"
            status=1
            ;;
        esac
    done
    echo "imports: $(echo $imports)"
    ;;
*)
    exports=$(nm -D --defined-only "$module" | awk '{print $3}')
    ;;
esac

if [ "$(echo $exports)" != "$expected" ]; then
    echo "exports must be exactly $expected, found: $(echo $exports)"
    status=1
fi
echo "exports: $(echo $exports)"
exit $status
