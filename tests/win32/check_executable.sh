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
# The DPI functions of Windows 10, and the loader functions that Windows 7
# has only with its 2011 loader update, are looked up at run time: imported,
# any one of them would keep the updater from starting on an older system.
late_imports=$(awk '$NF ~ /(ForDpi|^GetDpiFor|DpiAwareness)/ ||
                    $NF ~ /^(SetDefaultDllDirectories|AddDllDirectory|RemoveDllDirectory)$/ {print $NF}' <<<"$head")
[ -z "$late_imports" ] || fail "imports functions that older systems lack: $(tr '\n' ' ' <<<"$late_imports")"

# The manifest as embedded (plain UTF-8 text in the image, free of NULs);
# each setting is checked whole, with its namespace: Windows ignores, without
# a word, a setting it does not recognise.
manifest=$(LC_ALL=C grep -aoz '<assembly .*</assembly>' "$exe" | tr -d '\0') || fail "no manifest found"
has() { grep -Fq -- "$1" <<<"$manifest"; }
# The level: administrator rights, asked for once at the start. Any other
# level, or none, lets the update start without the rights its file steps
# and registrations need.
levels=$(grep -o '<requestedExecutionLevel [^>]*>' <<<"$manifest" || true)
[ "$(grep -c . <<<"$levels")" -le 1 ] || fail "manifest declares more than one execution level"
has '<trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">' && [ -n "$levels" ] ||
    fail "manifest declares no execution level, not requireAdministrator"
[ "$levels" = '<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>' ] ||
    fail "manifest declares $levels, not requireAdministrator"
has 'Microsoft.Windows.Common-Controls' || fail "manifest lacks common controls 6"
has '<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>' ||
    fail "manifest is not DPI aware for systems before Windows 10 1607"
has '<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, PerMonitor</dpiAwareness>' ||
    fail "manifest is not per-monitor DPI aware (PerMonitorV2, then PerMonitor)"
has 'supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"' || fail "manifest lacks the supported OS list"
printf 'FileDescription' | iconv -f utf-8 -t utf-16le | grep -aqF -f /dev/stdin "$exe" || fail "no version resource"
echo "ok: $(stat -c %s "$exe") bytes"
