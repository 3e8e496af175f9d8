#!/bin/bash
# Windows Installer's rules, read from the built packages with msitools: the rules that wine's
# msiexec does not enforce and that Microsoft's validation (ICE) would check on Windows. One line
# of the table below is one case; a failed case says what it found.
#
# Usage: msi_rules_test.sh <wxs dir> <plug-in msi> <engine msi> <older plug-in msi> <older engine msi>
#   The older packages are the same sources built again as an older version: the component rules
#   hold between two builds.
set -uo pipefail
wxs=$1
declare -A msi=([plugin]=$(realpath "$2") [engine]=$(realpath "$3") [older-plugin]=$(realpath "$4")
    [older-engine]=$(realpath "$5"))
declare -A source=([plugin]=$wxs/lyreon.wxs [engine]=$wxs/engine.wxs)

cases='
# package  rule                 arguments
plugin     secure               INSTALLDIR
plugin     secure               CLAPDIR
engine     secure               ENGINEDIR
plugin     directories-secure
engine     directories-secure
plugin     command-line-wins    INSTALLDIR
plugin     command-line-wins    CLAPDIR
engine     command-line-wins    ENGINEDIR
plugin     remembered-by-itself INSTALLDIR install_dir
plugin     remembered-by-itself CLAPDIR clap_dir
engine     remembered-by-itself ENGINEDIR install_dir
plugin     older-removed-first
engine     older-removed-first
plugin     immediate-setters
engine     immediate-setters
plugin     file-references
engine     file-references
plugin     absent-disallowed
engine     absent-disallowed
plugin     component-rules      older-plugin
engine     component-rules      older-engine
plugin     validation-table
engine     validation-table
'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A table as msiinfo exports it (three header lines: the columns, their types, the table's name
# and keys; then the rows, tab-separated), cached per package.
exported() { # <package> <table>
    local file=$work/$1/$2
    if [ ! -e "$file" ]; then
        mkdir -p "$work/$1"
        # Lines end in CR LF; a CR inside a value stays, to be found.
        # A table with binary data (Icon) writes its streams into a folder of the table's name in
        # the current folder: one of the work folder's own.
        mkdir -p "$work/streams-$1"
        (cd "$work/streams-$1" && msiinfo export "${msi[$1]}" "$2" 2>/dev/null) | sed 's/\r$//' >"$file"
    fi
    echo "$file"
}
rows() { tail -n +4 "$(exported "$1" "$2")"; }
# The rows of several tables, each line led by its table's name: one stream for awk.
tagged() { # <package> <table>...
    local package=$1 table
    shift
    for table in "$@"; do
        rows "$package" "$table" | sed "s/^/$table\t/"
    done
}
property() { rows "$1" Property | awk -F '\t' -v name="$2" '$1 == name { print $2 }'; }
# Sequence number and condition of an action in a sequence table.
sequence_of() { rows "$1" "$2" | awk -F '\t' -v name="$3" '$1 == name { print $3 }'; }
condition_of() { rows "$1" "$2" | awk -F '\t' -v name="$3" '$1 == name { print $2 }'; }

failure=''
fail() { failure+="${failure:+; }$*"; }

# The property is in SecureCustomProperties, a list of property names: a managed or elevated
# install keeps it.
rule_secure() { # <package> <property>
    local list name
    list=$(property "$1" SecureCustomProperties)
    [[ ";$list;" == *";$2;"* ]] || fail "$2 is not in SecureCustomProperties ($list)"
    for name in ${list//;/ }; do
        [[ $name =~ ^[A-Za-z_][A-Za-z0-9_.]*$ ]] || fail "SecureCustomProperties holds '$name'"
    done
}

# Every folder that is a public property (all capitals), and can so be set on the command line,
# is secure. TARGETDIR is Windows Installer's own.
rule_directories-secure() { # <package>
    local directory
    for directory in $(rows "$1" Directory | cut -f1 | grep -E '^[A-Z0-9_]+$' | grep -vx TARGETDIR); do
        rule_secure "$1" "$directory"
    done
}

# A folder given on the command line wins over the one AppSearch finds: in both sequences, a
# property setter saves the value before AppSearch, and another, conditioned on the saved value,
# puts it back after AppSearch and after every other setter of the property, before CostFinalize.
rule_command-line-wins() { # <package> <property>
    local package=$1 name=$2 table
    rows "$package" AppSearch | cut -f1 | grep -qx "$name" || fail "AppSearch does not set $name"
    local save='' saved restore candidate at
    # The setter that copies the property before AppSearch (ARPINSTALLLOCATION copies it later).
    for candidate in $(rows "$package" CustomAction |
        awk -F '\t' -v t="[$name]" -v p="$name" '$2 % 64 == 51 && $4 == t && $3 != p { print $1 }'); do
        at=$(sequence_of "$package" InstallExecuteSequence "$candidate")
        [ -n "$at" ] && ((at < $(sequence_of "$package" InstallExecuteSequence AppSearch))) &&
            save=$candidate
    done
    saved=$(rows "$package" CustomAction | awk -F '\t' -v a="$save" '$1 == a { print $3 }')
    restore=$(rows "$package" CustomAction |
        awk -F '\t' -v t="[$saved]" -v p="$name" '$2 % 64 == 51 && $3 == p && $4 == t { print $1; exit }')
    [ -n "$save" ] || { fail "no action saves [$name]"; return; }
    [ -n "$restore" ] || { fail "no action restores $name from $saved"; return; }
    for table in InstallUISequence InstallExecuteSequence; do
        local search save_at restore_at cost setter at
        search=$(sequence_of "$package" $table AppSearch)
        save_at=$(sequence_of "$package" $table "$save")
        restore_at=$(sequence_of "$package" $table "$restore")
        cost=$(sequence_of "$package" $table CostFinalize)
        if [ -z "$search" ] || [ -z "$save_at" ] || [ -z "$restore_at" ]; then
            fail "$table: AppSearch '$search', $save '$save_at', $restore '$restore_at'"
            continue
        fi
        ((save_at < search)) || fail "$table: $save ($save_at) is not before AppSearch ($search)"
        ((restore_at > search && restore_at < cost)) ||
            fail "$table: $restore ($restore_at) is not between AppSearch ($search) and CostFinalize ($cost)"
        [ "$(condition_of "$package" $table "$restore")" = "$saved" ] ||
            fail "$table: $restore is not conditioned on $saved"
        [ -z "$(condition_of "$package" $table "$save")" ] || fail "$table: $save has a condition"
        for setter in $(rows "$package" CustomAction |
            awk -F '\t' -v p="$name" -v r="$restore" '$2 % 64 == 51 && $3 == p && $1 != r { print $1 }'); do
            at=$(sequence_of "$package" $table "$setter")
            [ -z "$at" ] || ((at < restore_at || at > cost)) ||
                fail "$table: $setter ($at) sets $name after $restore ($restore_at)"
        done
    done
}

# AppSearch reads the folder from a value that the package itself writes from the property, and
# that no other value stands in for: base_dir, which the plug-in reads, may be gone.
rule_remembered-by-itself() { # <package> <property> <value name>
    local package=$1 name=$2 value=$3 signature locator
    signature=$(rows "$package" AppSearch | awk -F '\t' -v p="$name" '$1 == p { print $2 }')
    [ "$(wc -w <<<"$signature")" = 1 ] || { fail "AppSearch sets $name from '$signature'"; return; }
    locator=$(rows "$package" RegLocator | awk -F '\t' -v s="$signature" '$1 == s { print $3 "\t" $4 }')
    [ "${locator#*$'\t'}" = "$value" ] || fail "$name is read from '$locator', not from $value"
    rows "$package" Registry | awk -F '\t' -v k="${locator%%$'\t'*}" -v n="$value" -v v="[$name]" \
        '$2 == 2 && $3 == k && $4 == n && $5 == v { found = 1 } END { exit !found }' ||
        fail "the package does not write $value = [$name] where AppSearch reads it"
}

# The older product is removed before anything is installed, between InstallValidate and
# InstallInitialize, as MajorUpgrade means by default.
rule_older-removed-first() { # <package>
    local table=InstallExecuteSequence remove validate initialize
    remove=$(sequence_of "$1" $table RemoveExistingProducts)
    validate=$(sequence_of "$1" $table InstallValidate)
    initialize=$(sequence_of "$1" $table InstallInitialize)
    if [ -z "$remove" ] || ((remove <= validate || remove >= initialize)); then
        fail "RemoveExistingProducts at '$remove', not between $validate and $initialize"
    fi
}

# Property setters (type 51) are immediate with no other bits, and no immediate action carries
# a deferred-only bit: no-impersonation (2048) without in-script execution (1024) makes an
# invalid type (ICE68).
rule_immediate-setters() { # <package>
    local bad
    bad=$(rows "$1" CustomAction | awk -F '\t' '
        ($2 % 64 == 51 && $2 != 51) || (int($2 / 1024) % 2 == 0 && int($2 / 2048) % 2 == 1) {
            printf "%s (%s) ", $1, $2
        }')
    [ -z "$bad" ] || fail "immediate actions with deferred-only or further type bits: $bad"
}

# ICE69: a registry value that names a file ([#file], [!file]) or a component ([$component])
# names one of its own component; a custom action names none (the setters run before costing,
# where such a reference is still empty).
rule_file-references() { # <package>
    local bad
    bad=$(tagged "$1" File Registry CustomAction | awk -F '\t' '
        $1 == "File" { component[$2] = $3 }
        $1 == "Registry" {
            text = $4 "\t" $5 "\t" $6
            while (match(text, /\[[#!$][^]]+\]/)) {
                kind = substr(text, RSTART + 1, 1)
                name = substr(text, RSTART + 2, RLENGTH - 3)
                owner = kind == "$" ? name : component[name]
                if (owner != $7)
                    printf "Registry %s names %s of %s, not of %s; ", $2, name, owner, $7
                text = substr(text, RSTART + RLENGTH)
            }
        }
        $1 == "CustomAction" && $5 ~ /\[[#!$]/ { printf "CustomAction %s formats %s; ", $2, $5 }
    ')
    [ -z "$bad" ] || fail "$bad"
}

# Every feature that the source declares Absent="disallow" keeps
# msidbFeatureAttributesUIDisallowAbsent (16), which wixl drops.
rule_absent-disallowed() { # <package>
    local feature attributes declared
    declared=$(grep '<Feature ' "${source[$1]}" | grep 'Absent="disallow"' |
        sed 's/.* Id="\([^"]*\)".*/\1/')
    [ -n "$declared" ] || fail "the source declares no feature Absent=\"disallow\""
    for feature in $declared; do
        attributes=$(rows "$1" Feature | awk -F '\t' -v f="$feature" '$1 == f { print $8 }')
        (((attributes & 16) == 16)) || fail "feature $feature has attributes '$attributes'"
    done
}

# Each component's key path, resolved: the folder's path and the file's long name, or the
# registry value with the package's product code filled in, or the folder itself.
key_paths() { # <package>
    local code
    code=$(property "$1" ProductCode)
    tagged "$1" Directory File Registry Component | awk -F '\t' -v code="$code" '
        $1 == "Directory" {
            name = $4; sub(/:.*/, "", name); sub(/.*\|/, "", name)
            parent[$2] = $3; dirname[$2] = name
        }
        $1 == "File" { long = $4; sub(/.*\|/, "", long); file[$2] = long }
        $1 == "Registry" {
            key = $4; gsub(/\[ProductCode\]/, code, key)
            registry[$2] = "registry " $3 ":" key ":" $5
        }
        $1 == "Component" {
            path = ""
            for (d = $4; d != ""; d = parent[d]) path = dirname[d] "\\" path
            if (int($5 / 4) % 2) where = registry[$7]
            else if ($7 != "") where = "file " path file[$7]
            else where = "folder " path
            print $3 "\t" $2 "\t" where
        }
    '
}

# The component rules between two builds: every GUID is unique in its package (ICE08), and a
# GUID found in both builds keeps its key path; so a key path that moves with the product code
# has a GUID of each build's own.
rule_component-rules() { # <package> <older package>
    local bad
    bad=$(key_paths "$1" | cut -f1 | sort | uniq -d)
    [ -z "$bad" ] || fail "GUIDs used twice: $bad"
    bad=$({ key_paths "$2" | sed 's/^/older\t/'; key_paths "$1" | sed 's/^/newer\t/'; } | awk -F '\t' '
        $1 == "older" { older[$2] = $4 }
        $1 == "newer" && ($2 in older) && older[$2] != $4 {
            printf "%s %s: %s, then %s; ", $3, $2, older[$2], $4
        }
    ')
    [ -z "$bad" ] || fail "$bad"
}

# The _Validation table describes every column of every table, and every value obeys it: no null
# where none is allowed, numbers within their range and set, identifiers and GUIDs well formed,
# keys found in the tables they name. This is what Microsoft's validation reads first (ICE01-ICE03).
rule_validation-table() { # <package>
    local tables=() table bad
    for table in $(msiinfo tables "${msi[$1]}" | tr -d '\r' | grep -v '^_'); do
        tables+=("$(exported "$1" "$table")")
    done
    [ "$(rows "$1" _Validation | wc -l)" -gt 0 ] || { fail "no _Validation table"; return; }
    bad=$(awk -F '\t' '
        function table_of(file) { sub(/.*\//, "", file); return file }
        FILENAME ~ /\/_Validation$/ {
            if (FNR > 3) {
                described[$1, $2] = 1; nullable[$1, $2] = $3; low[$1, $2] = $4; high[$1, $2] = $5
                keys[$1, $2] = $6; key_column[$1, $2] = $7; category[$1, $2] = $8; set[$1, $2] = $9
            }
            next
        }
        pass == 1 { if (FNR > 3) for (i = 1; i <= NF; i++) present[table_of(FILENAME), i, $i] = 1; next }
        FNR == 1 { t = table_of(FILENAME); count = split($0, name, "\t"); next }
        FNR == 2 {
            for (i = 1; i <= count; i++)
                if (!((t, name[i]) in described)) printf "%s.%s is not described; ", t, name[i]
            next
        }
        FNR == 3 { next }
        {
            for (i = 1; i <= count; i++) {
                c = t SUBSEP name[i]; value = $i
                if (!(c in described)) continue
                where = t "." name[i] " \"" value "\""
                if (value == "") {
                    if (nullable[c] == "N") printf "%s: null; ", where
                    continue
                }
                if (low[c] != "" && (value + 0 < low[c] + 0 || value + 0 > high[c] + 0))
                    printf "%s: outside %s..%s; ", where, low[c], high[c]
                if (set[c] != "" && index(";" set[c] ";", ";" value ";") == 0)
                    printf "%s: not in %s; ", where, set[c]
                if (category[c] == "Identifier" && value !~ /^[A-Za-z_][A-Za-z0-9_.]*$/)
                    printf "%s: no identifier; ", where
                if (category[c] == "GUID" && (value !~ /^\{[0-9A-F-]+\}$/ || length(value) != 38))
                    printf "%s: no upper-case GUID; ", where
                # A version column names a companion file, or holds a version.
                if (keys[c] != "" && !(category[c] == "Version" && value ~ /^[0-9]+(\.[0-9]+)*$/)) {
                    found = 0
                    n = split(keys[c], key_table, ";")
                    for (k = 1; k <= n; k++) if ((key_table[k], key_column[c], value) in present) found = 1
                    if (!found) printf "%s: not a key of %s; ", where, keys[c]
                }
            }
        }
    ' "$(exported "$1" _Validation)" pass=1 "${tables[@]}" pass=2 "${tables[@]}")
    [ -z "$bad" ] || fail "$bad"
}

for package in "${!msi[@]}"; do
    [ -s "${msi[$package]}" ] || { echo "msi rules: no package ${msi[$package]}" >&2; exit 1; }
done
failed=0
total=0
while read -r package rule arguments; do
    [ -z "$package" ] || [ "${package:0:1}" = '#' ] && continue
    failure=''
    # shellcheck disable=SC2086
    "rule_$rule" "$package" $arguments
    total=$((total + 1))
    if [ -z "$failure" ]; then
        printf 'ok      %-7s %-21s %s\n' "$package" "$rule" "$arguments"
    else
        printf 'FAILED  %-7s %-21s %s: %s\n' "$package" "$rule" "$arguments" "$failure"
        failed=$((failed + 1))
    fi
done <<<"$cases"
echo "msi rules: $((total - failed)) of $total cases hold"
[ "$failed" -eq 0 ]
