#!/usr/bin/env bash
# The vendor's note lists every text a message box can show, word for word
# as the code has it, and every failure number with its description: a text
# changed in the code and not in the note fails here.
#   messages.sh SOURCE_ROOT
set -euo pipefail
root=$1
fails=0
checked=0
fail() { printf 'FAIL: %s\n' "$*"; fails=$((fails + 1)); }

# Wide string literals of the given lines, one line of text per message line
# (the code joins lines with CR LF or CR).
literals() {
    grep -o 'L"\([^"\\]\|\\.\)*"' | sed 's/^L"//; s/"$//' | sed 's/\\r\\n/\n/g; s/\\r/\n/g' | grep -v '^$' || true
}

texts=$({
    grep -v 'Title\[\]' "$root/app/update_texts.h" | literals
    grep 'ShowMessage(' "$root/components/component_installer.cpp" | literals
})
docs=("$root/docs/README-update.txt")
while IFS= read -r text; do
    checked=$((checked + 1))
    for doc in "${docs[@]}"; do
        grep -qF -- "$text" "$doc" || fail "${doc#"$root"/} lacks the text \"$text\""
    done
done <<<"$texts"

# Failure numbers: each "case kName: return {number, L"Description"}" of the
# platform layer, with kName's number from failure.h, must be a line of the
# note's table, "<number>  <description>".
while IFS='|' read -r name description; do
    number=$(sed -n "s/.*constexpr std::int32_t $name = \([0-9]*\);.*/\1/p" "$root/platform/failure.h")
    [ -n "$number" ] || { fail "no number for $name"; continue; }
    checked=$((checked + 1))
    pattern="(^|[ |])$number[ |]+$(printf '%s' "$description" | sed 's/[].[*^$\/]/\\&/g')( |\||$)"
    for doc in "${docs[@]}"; do
        grep -qE "$pattern" "$doc" || fail "${doc#"$root"/} lacks the failure \"$number $description\""
    done
done < <(sed -n -e 's/^ *case \(k[A-Za-z]*\): return {number, L"\([^"]*\)"};.*/\1|\2/p' \
                -e 's/^ *default: return {\(k[A-Za-z]*\), L"\([^"]*\)"};.*/\1|\2/p' "$root/platform/failure.cpp")

[ $checked -ge 20 ] || fail "only $checked texts found in the code: the extraction is broken"
[ $fails = 0 ] || exit 1
echo "$checked texts and failures of the code are in the note"
