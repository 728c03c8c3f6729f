#!/usr/bin/env bash
# check_seh_handler.sh on small images (seh_probe.cpp): it must refuse each
# image in which Windows would not call the handler, for that reason, and
# pass the others.
#   check_seh_handler_test.sh CHECK OBJDUMP PROBES_FOLDER WORK_FOLDER
set -euo pipefail
check=$1 objdump=$2 probes=$3 work=$4
rm -rf "$work"
mkdir -p "$work"

# The four bytes of $1, least significant first.
le32() {
    local n=$1 i
    for i in 0 8 16 24; do printf '%b' "\\0$(printf '%03o' $((n >> i & 255)))"; done
}

# A copy of probe $1 whose load configuration is entered in its data
# directory, as a linker that knows __load_config_used would enter it.
with_load_config() {
    local out=$work/$1.exe map=$probes/seh_probe_$1.map base va pe headers
    cp "$probes/seh_probe_$1.exe" "$out"
    base=$((16#$("$objdump" -p "$out" | awk '$1 == "ImageBase" { print $2; exit }')))
    va=$(awk '$1 ~ /^0x/ && $2 == "_load_config_used" { print $1; exit }' "$map")
    [ -n "$va" ] || { echo "no load configuration in the map of probe $1" >&2; exit 1; }
    pe=$(od -An -t u4 -j 60 -N 4 "$out" | tr -d ' ')
    # Entry 10 of the data directory that ends a PE32 optional header.
    { le32 $((va - base)); le32 0x48; } | dd of="$out" bs=1 seek=$((pe + 24 + 96 + 10 * 8)) conv=notrunc status=none
    # Read whole first: grep -q would leave objdump writing into a closed
    # pipe, which pipefail takes as a failure now and then.
    headers=$("$objdump" -p "$out")
    grep -Eq '^Entry a 0*[1-9a-f][0-9a-f]* 00000048 ' <<<"$headers" ||
        { echo "the load configuration of probe $1 was not entered" >&2; exit 1; }
    printf '%s\n' "$out"
}

: >"$work/empty.map"
listed=$(with_load_config listed)
unlisted=$(with_load_config unlisted)

# name | expected: pass or fail | words the check must say | image | link map
cases=(
    "no load configuration|pass|no load configuration|$probes/seh_probe_plain.exe|$probes/seh_probe_plain.map"
    "a SafeSEH table that lists the handler|pass|lists EntryGuardHandler@16|$listed|$probes/seh_probe_listed.map"
    "a SafeSEH table without the handler|fail|does not list EntryGuardHandler@16|$unlisted|$probes/seh_probe_unlisted.map"
    "NO_SEH set|fail|has NO_SEH|$probes/seh_probe_no_seh.exe|$probes/seh_probe_no_seh.map"
    "a link map without the handler|fail|is not in the link map|$probes/seh_probe_plain.exe|$work/empty.map"
)
failed=0
for c in "${cases[@]}"; do
    IFS='|' read -r name expected words image map <<<"$c"
    if said=$(bash "$check" "$image" "$map" "$objdump" 2>&1); then outcome=pass; else outcome=fail; fi
    if [ "$outcome" = "$expected" ] && grep -qF -- "$words" <<<"$said"; then
        echo "ok: $name: $said"
    else
        echo "WRONG: $name: expected to $expected saying \"$words\", did $outcome: $said" >&2
        failed=1
    fi
done
exit $failed
