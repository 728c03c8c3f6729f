#!/usr/bin/env bash
# Checks that 32-bit Windows will call the registration guard's exception
# handler, which the updater's registration child (a second start of the
# same image) links into its entry thread's handler chain by hand
# (platform/win32/win32_libraries.cpp). Before it calls a frame handler,
# Windows looks at the image that holds it:
#   - NO_SEH (0x0400) in DllCharacteristics: no handler of the image is called;
#   - a SafeSEH table (SEHandlerTable and SEHandlerCount in the load
#     configuration): only the handlers listed there are called;
#   - neither: any handler in the image is called.
# Wine checks none of this, so no Windows test would see a toolchain that
# starts writing either. The image is stripped: the handler's address comes
# from the map of the same link.
#   check_seh_handler.sh IMAGE LINK_MAP OBJDUMP
set -euo pipefail
exe=$1 map=$2 objdump=$3
handler=EntryGuardHandler@16
fail() { echo "FAIL: $*" >&2; exit 1; }

head=$("$objdump" -p "$exe")
sections=$("$objdump" -h "$exe")
grep -q 'file format pei-i386' <<<"$head" || fail "not a 32-bit image"
field() { awk -v key="$1" '$1 == key { print $2; exit }' <<<"$head"; }
base=$((16#$(field ImageBase)))
characteristics=$((16#$(field DllCharacteristics)))
if ((characteristics & 0x400)); then
    fail "DllCharacteristics $(printf '0x%04x' "$characteristics") has NO_SEH: Windows calls no exception handler of this image"
fi

# GNU ld's map names it without the leading underscore.
va=$(awk -v name="$handler" '$1 ~ /^0x/ && $2 == name { print $1; exit }' "$map")
[ -n "$va" ] || fail "$handler is not in the link map $map (renamed, or another linker's map)"
rva=$((va - base))

# The file offset of an address relative to the image base, when a section's
# bytes in the file hold it.
offset() {
    local at=$1 idx size vma file
    while read -r idx _ size vma _ file _; do
        [[ $idx =~ ^[0-9]+$ && -n $file ]] || continue
        vma=$((16#$vma - base)) size=$((16#$size))
        if ((at >= vma && at < vma + size)); then
            echo $((16#$file + at - vma))
            return 0
        fi
    done <<<"$sections"
    fail "$(printf '0x%x' "$at") is in no section's bytes"
}
u32() { od -An -t u4 -j "$1" -N 4 "$exe" | tr -d ' '; }

read -r config_rva config_size < <(awk '$1 == "Entry" && $2 == "a" { print $3, $4; exit }' <<<"$head")
[ -n "${config_size:-}" ] || fail "no data directory read"
config_rva=$((16#$config_rva)) config_size=$((16#$config_size))
where="$handler at $(printf '0x%x' "$rva")"
if ((config_rva == 0)); then
    echo "ok: no load configuration, so no SafeSEH table, and no NO_SEH: Windows calls $where"
    exit 0
fi
config=$(offset "$config_rva")
# The directory and the structure each give a size: the table is taken as
# there when either reaches it, the stricter reading.
declared=$(u32 "$config")
if ((config_size < 0x48 && declared < 0x48)); then
    echo "ok: a load configuration too short for a SafeSEH table ($config_size, $declared bytes): Windows calls $where"
    exit 0
fi
table_va=$(u32 $((config + 0x40)))
count=$(u32 $((config + 0x44)))
if ((table_va == 0 || count == 0)); then
    echo "ok: a load configuration without a SafeSEH table: Windows calls $where"
    exit 0
fi
table=$(offset $((table_va - base)))
listed=$(od -An -v -t u4 -j "$table" -N $((count * 4)) "$exe" | tr -s ' ' '\n' | sed '/^$/d')
grep -qx "$rva" <<<"$listed" ||
    fail "a SafeSEH table of $count handlers that does not list $where: Windows would not call it"
echo "ok: the SafeSEH table ($count handlers) lists $where"
