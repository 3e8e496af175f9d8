#!/bin/bash
# Runs lyreon-doctor as a user and a support engineer would: its options, its exit codes, a
# missing, a refused and a good installation, and the support bundle read back with unzip.
# Usage: doctor-cli-test.sh <lyreon-doctor> <test PKI folder> <work folder> [<emulator>...]
# With an emulator (wine) the installations are written into the prefix's registry, else into a
# registry file of the POSIX stand-in.
set -uo pipefail
doctor=$1
pki=$2
work=$3
shift 3
emulator=("$@")

rm -rf "$work"
mkdir -p "$work"

# The two installer-written values, the engine's path already escaped for the registry format.
registry_values() { # <engine path>
    printf '[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Bravuna Lyreon]\r\n'
    printf '"base_dir"="C:\\\\Lyreon"\r\n\r\n'
    printf '[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Quorval]\r\n'
    printf '"path_x64"="%s"\r\n' "$1"
}
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

if [ ${#emulator[@]} -gt 0 ]; then
    windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
    bundle_path() { windows_path "$1"; }
    # One registry import per installation: both keys removed, then what the case writes.
    install() { # <engine case> | none
        {
            printf 'Windows Registry Editor Version 5.00\r\n\r\n'
            printf '[-HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Bravuna Lyreon]\r\n\r\n'
            printf '[-HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Quorval]\r\n\r\n'
            if [ "$1" != none ]; then
                registry_values "$(windows_path "$pki/signed/$1.dll" | sed 's/\\/\\\\/g')"
            fi
        } >"$work/installation.reg"
        "${emulator[@]}" reg import "$(windows_path "$work/installation.reg")" /reg:64 \
            >/dev/null 2>&1 || fail "reg import of the $1 installation"
    }
else
    export XDG_DATA_HOME=$work/data
    export VELMORA_REGISTRY_FILE=$work/registry.reg
    bundle_path() { printf '%s' "$1"; }
    install() { # <engine case> | none
        {
            printf 'Windows Registry Editor Version 5.00\r\n\r\n'
            [ "$1" = none ] || registry_values "$pki/signed/$1.so"
        } >"$VELMORA_REGISTRY_FILE"
    }
fi

# run <expected exit code> <args>...: output in $work/out (line ends as on POSIX).
run() {
    local expected=$1
    shift
    "${emulator[@]}" "$doctor" "$@" >"$work/out.raw" 2>"$work/err"
    local code=$?
    tr -d '\r' <"$work/out.raw" >"$work/out"
    [ "$code" -eq "$expected" ] || fail "lyreon-doctor $*: exit $code, expected $expected"
}
expect_line() { # <text of a whole line>
    grep -qxF -- "$1" "$work/out" || fail "no line '$1' in: $(cat "$work/out")"
}
expect_text() { # <text>
    grep -qF -- "$1" "$work/out" || fail "no '$1' in: $(cat "$work/out")"
}

run 0 --version
expect_line "lyreon-doctor 2.1.2.3"
run 0 --help
expect_line "Usage: lyreon-doctor [--load] [--json] [--bundle FILE.zip]"
run 2 --no-such-option
run 2 --bundle
tr -d '\r' <"$work/err" | grep -qxF -- "lyreon-doctor: --bundle needs a FILE.zip (see --help)" ||
    fail "--bundle without a file: $(cat "$work/err")"

install none
run 1
expect_line "Verdict: the plug-in does NOT load the engine: Install folder failed."
expect_line "[FAILED]  1. Install folder: not registered: the value is missing"
expect_line "[info]    8. Message box: \"Can't find install directory, please reinstall\""
run 1 --json
expect_text '"loads": false,'

# The bundle: the report and this product's logs and crash backups, nothing else.
if [ ${#emulator[@]} -eq 0 ]; then
    logs=$XDG_DATA_HOME/Velmora\ Sonics,\ Inc/Bravuna\ Lyreon
    mkdir -p "$logs"
    printf 'I:0x  10:  12:1:old\n@' >"$logs/Bravuna Lyreon_CLAP_Host.log"
    touch -d '2 hours ago' "$logs/Bravuna Lyreon_CLAP_Host.log"
    printf 'I:0x  10:  12:1:crashed\n' >"$logs/Bravuna Lyreon_CLAP_Host.log_Mon Jul 14 09_05_01 2025.log"
    printf 'other\n' >"$logs/notes.txt"
fi
run 1 --bundle "$(bundle_path "$work/bundle.zip")"
expect_line "[FAILED]  1. Install folder: not registered: the value is missing"
if ! unzip -tq "$work/bundle.zip" >/dev/null; then
    fail "the bundle is not a sound zip file"
else
    unzip -Z1 "$work/bundle.zip" >"$work/entries"
    [ "$(sed -n 1p "$work/entries")" = report.txt ] || fail "first entry: $(cat "$work/entries")"
    [ "$(sed -n 2p "$work/entries")" = report.json ] || fail "second entry: $(cat "$work/entries")"
    if sed -n '3,$p' "$work/entries" | grep -v '^logs/Bravuna Lyreon_CLAP_.*\.log$'; then
        fail "the bundle holds more than the report and the logs"
    fi
    if [ ${#emulator[@]} -eq 0 ]; then
        printf '%s\n' report.txt report.json \
            'logs/Bravuna Lyreon_CLAP_Host.log_Mon Jul 14 09_05_01 2025.log' \
            'logs/Bravuna Lyreon_CLAP_Host.log' | diff - "$work/entries" >&2 ||
            fail "bundle entries"
        unzip -p "$work/bundle.zip" 'logs/Bravuna Lyreon_CLAP_Host.log' |
            cmp -s - "$logs/Bravuna Lyreon_CLAP_Host.log" || fail "the log's bytes in the bundle"
    fi
    unzip -p "$work/bundle.zip" report.txt | cmp -s - "$work/out" ||
        fail "report.txt is not the report that was printed"
fi
run 2 --bundle "$(bundle_path "$work/no such folder/bundle.zip")"

install pinned
run 0 --load
expect_line "Verdict: the plug-in loads the engine and opens it."
expect_text "[ok]      6. Engine load: Scripted engine 1.0"
install none

if [ "$failures" -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "lyreon-doctor command: all checks passed"
