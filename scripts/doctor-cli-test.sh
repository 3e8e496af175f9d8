#!/bin/bash
# Runs lyreon-doctor as a user and a support engineer would: its options, its exit codes, a
# missing, a refused and a good installation, and the support bundle read back with unzip; an
# existing bundle kept unless --force, a folder given for the bundle, folders named in CJK, Greek
# and Cyrillic for every path argument; the JSON report validated against its schema in docs/.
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
schema=$(cd "$(dirname "$0")/.." && pwd)/docs/lyreon-doctor.schema.json
# File names are UTF-8 on this side; wine passes them on as UTF-16 only when the locale says so.
export LC_ALL=C.UTF-8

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
expect_error() { # <text of a whole line on standard error>
    tr -d '\r' <"$work/err" | grep -qxF -- "$1" || fail "no error line '$1' in: $(cat "$work/err")"
}
# The last output, a JSON report, against the schema (Debian's python3-jsonschema).
expect_valid_json() { # <what>
    python3 - "$schema" "$work/out" "$1" <<'PYTHON' || fail "$1: the JSON report does not match the schema"
import json, sys
from jsonschema import Draft202012Validator
schema = json.load(open(sys.argv[1], encoding="utf-8"))
Draft202012Validator.check_schema(schema)
report = json.load(open(sys.argv[2], encoding="utf-8"))
errors = list(Draft202012Validator(schema).iter_errors(report))
for error in errors:
    print(sys.argv[3] + ": /" + "/".join(map(str, error.absolute_path)) + ": " + error.message,
          file=sys.stderr)
sys.exit(1 if errors else 0)
PYTHON
}
# A sound zip file whose first entry is the report.
expect_bundle() { # <file>
    unzip -tq "$1" >/dev/null 2>&1 || fail "$1 is not a sound zip file"
    [ "$(unzip -Z1 "$1" 2>/dev/null | head -n 1)" = report.txt ] || fail "$1 has no report.txt"
}

run 0 --version
expect_line "lyreon-doctor 2.1.2.3"
run 0 --help
expect_line "Usage: lyreon-doctor [--load] [--json] [--bundle FILE.zip|FOLDER [--force]]"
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
expect_valid_json "no installation"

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

# An existing bundle stays unless --force says otherwise; a folder gets lyreon-support-<date>.zip.
cp "$work/bundle.zip" "$work/kept.zip"
run 2 --bundle "$(bundle_path "$work/bundle.zip")"
expect_error "lyreon-doctor: no bundle written: $(bundle_path "$work/bundle.zip") exists already (add --force to replace it)"
[ ! -s "$work/out" ] || fail "a refused bundle still printed the report"
cmp -s "$work/bundle.zip" "$work/kept.zip" || fail "the existing bundle was changed"
printf 'not a zip' >"$work/bundle.zip"
run 1 --bundle "$(bundle_path "$work/bundle.zip")" --force
expect_bundle "$work/bundle.zip"
mkdir "$work/support"
before=$(date +%F)
run 1 --bundle "$(bundle_path "$work/support")"
after=$(date +%F)
written=$(cd "$work/support" && ls)
[ "$written" = "lyreon-support-$before.zip" ] || [ "$written" = "lyreon-support-$after.zip" ] ||
    fail "the folder holds '$written', not lyreon-support-<date>.zip"
expect_bundle "$work/support/$written"
expect_error "lyreon-doctor: support bundle written to $(bundle_path "$work/support/$written")"
run 2 --bundle "$(bundle_path "$work/support")"
run 1 --bundle "$(bundle_path "$work/support")" --force
rm -rf "$work/support"

# Any folder name: the bundle goes into folders named in CJK, Greek and Cyrillic, as a file named
# there and as a folder given; the messages name them in UTF-8.
for name in "Support 音楽 サポート" "Υποστήριξη" "Поддержка"; do
    mkdir -p "$work/$name"
    run 1 --bundle "$(bundle_path "$work/$name/lyreon.zip")"
    expect_bundle "$work/$name/lyreon.zip"
    expect_error "lyreon-doctor: support bundle written to $(bundle_path "$work/$name/lyreon.zip")"
    run 1 --bundle "$(bundle_path "$work/$name")"
    expect_bundle "$(ls "$work/$name"/lyreon-support-*.zip)"
    rm -rf "${work:?}/$name"
done

# The JSON report of each kind of installation matches the schema.
for engine in missing unpinned; do
    install "$engine"
    run 1 --json
    expect_valid_json "$engine engine"
done
if [ ${#emulator[@]} -eq 0 ]; then
    VELMORA_REGISTRY_FILE=$work/no-registry.reg run 1 --json
    expect_valid_json "no registry file"
    expect_text '"registry_file_problem": "it does not exist",'
fi

install pinned
run 0 --load
expect_line "Verdict: the plug-in loads the engine and opens it."
expect_text "[ok]      6. Engine load: Scripted engine 1.0"
run 0 --load --json
expect_valid_json "a good installation, loaded"
expect_text '"loads": true,'
install none

# The docs' POSIX samples (docs/troubleshooting.md) against real runs: no registry file at the
# default path (when this machine has none), and the JSON report's engine file and signature
# steps for a root that is not trusted.
if [ ${#emulator[@]} -eq 0 ]; then
    samples=$work/doc-samples
    mkdir -p "$samples"
    names=(linux-untrusted-root)
    if [ ! -e /etc/velmora/registry.reg ]; then
        env -u VELMORA_REGISTRY_FILE XDG_DATA_HOME="$samples/data" "$doctor" \
            >"$samples/linux-missing-registry.txt"
        names+=(linux-missing-registry)
    fi
    # Two logs of 32 MiB and a bit: the older, a crash backup, does not fit into the bundle.
    logs="$samples/bundle-data/Velmora Sonics, Inc/Bravuna Lyreon"
    mkdir -p "$logs"
    head -c 33554560 /dev/zero | tr '\0' 'x' >"$logs/Bravuna Lyreon_CLAP_Host.log"
    cp "$logs/Bravuna Lyreon_CLAP_Host.log" "$logs/Bravuna Lyreon_CLAP_Host.log_Mon Jul 14 09_05_01 2025.log"
    touch -d '2026-12-12 22:10:04 UTC' "$logs/Bravuna Lyreon_CLAP_Host.log_Mon Jul 14 09_05_01 2025.log"
    XDG_DATA_HOME=$samples/bundle-data "$doctor" --bundle "$samples/bundle.zip" >/dev/null \
        2> >(grep -v '^lyreon-doctor: support bundle written to' >"$samples/bundle-left-out.txt")
    wait
    rm -rf "$samples/bundle-data" "$samples/bundle.zip"
    names+=(bundle-left-out)
    install foreign-root
    run 1 --json
    python3 -c '
import json, sys
for step in json.load(open(sys.argv[1], encoding="utf-8"))["steps"]:
    if step["step"] in ("engine_file", "signature"):
        print(json.dumps(step, indent=2, ensure_ascii=False))
' "$work/out" >"$samples/linux-untrusted-root.txt"
    install none
    "$(dirname "$0")/check-doc-samples.py" "$samples" "$(dirname "$schema")" \
        "${names[@]}" || fail "the docs' samples drifted (see above)"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failed" >&2
    exit 1
fi
echo "lyreon-doctor command: all checks passed"
