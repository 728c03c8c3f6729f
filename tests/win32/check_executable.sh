#!/usr/bin/env bash
# Checks the built updater as a file: a GUI program for the expected machine,
# importing only system libraries, with its manifest and version resource.
set -euo pipefail
exe=$1 objdump=$2 machine=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

head=$("$objdump" -p "$exe")
grep -q "file format $machine" <<<"$head" || fail "not a $machine image"
grep -Eq '^Subsystem[[:space:]]+0*2[[:space:]]' <<<"$head" || fail "not a GUI subsystem program"

allowed='^(KERNEL32|USER32|GDI32|msvcrt|ADVAPI32|SHELL32|COMCTL32|ntdll)\.dll$'
imports=$(awk '/DLL Name:/ {print $3}' <<<"$head")
[ -n "$imports" ] || fail "no import table read"
while read -r dll; do
    grep -Eiq "$allowed" <<<"$dll" || fail "imports a non-system library: $dll"
done <<<"$imports"
echo "imports: $(tr '\n' ' ' <<<"$imports")"

grep -aq 'requestedExecutionLevel level="asInvoker"' "$exe" || fail "no asInvoker manifest"
grep -aq 'Microsoft.Windows.Common-Controls' "$exe" || fail "manifest lacks common controls 6"
grep -aq '<dpiAware' "$exe" || fail "manifest is not DPI aware"
grep -aq 'supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"' "$exe" || fail "manifest lacks the supported OS list"
printf 'FileDescription' | iconv -f utf-8 -t utf-16le | grep -aqF -f /dev/stdin "$exe" || fail "no version resource"
echo "ok: $(stat -c %s "$exe") bytes"
