#!/usr/bin/env bash
# The vendor's note lists every text a message box can show, word for word
# as the code has it, both titles, and every failure number with its
# description; and its table of numbers holds no number the code never
# gives. A text changed in the code and not in the note fails here.
#   messages.sh SOURCE_ROOT
set -euo pipefail
root=$1
note=$root/docs/README-update.txt
fails=0
checked=0
fail() { printf 'FAIL: %s\n' "$*"; fails=$((fails + 1)); }

# Wide string literals of the given lines, one line of text per message line
# (the code joins lines with CR LF or CR).
literals() {
    grep -o 'L"\([^"\\]\|\\.\)*"' | sed 's/^L"//; s/"$//' | sed 's/\\r\\n/\n/g; s/\\r/\n/g' | grep -v '^$' || true
}

# Every literal of the component installer is a message text but its paths
# (they begin with a backslash) and the one-letter commands: a text built
# apart from its ShowMessage call is checked too.
texts=$({
    grep -v 'Title\[\]' "$root/app/update_texts.h" | literals
    literals <"$root/components/component_installer.cpp" | grep -v '^\\' | awk 'length($0) > 1'
})
while IFS= read -r text; do
    checked=$((checked + 1))
    grep -qF -- "$text" "$note" || fail "the note lacks the text \"$text\""
done <<<"$texts"

# The titles: the update's own messages carry the message title, the
# component messages the program's title.
message_title=$(grep 'kMessageTitle\[\]' "$root/app/update_texts.h" | literals)
program_title=$(grep 'define NL_PROGRAM_TITLE' "$root/app/main.cpp" | literals)
for title in "$message_title" "$program_title"; do
    checked=$((checked + 1))
    [ -n "$title" ] || { fail "a message title was not found in the code"; continue; }
    grep -qF -- "the title \"$title\"" "$note" || fail "the note lacks the title \"$title\""
done

# Failure numbers: each "case kName: return {number, L"Description"}" of the
# platform layer, with kName's number from failure.h, must be a line of the
# note's table, "<number>  <description>".
numbers=()
while IFS='|' read -r name description; do
    number=$(sed -n "s/.*constexpr std::int32_t $name = \([0-9]*\);.*/\1/p" "$root/platform/failure.h")
    [ -n "$number" ] || { fail "no number for $name"; continue; }
    numbers+=("$number")
    checked=$((checked + 1))
    pattern="(^|[ |])$number[ |]+$(printf '%s' "$description" | sed 's/[].[*^$\/]/\\&/g')( |\||$)"
    grep -qE "$pattern" "$note" || fail "the note lacks the failure \"$number $description\""
done < <(sed -n -e 's/^ *case \(k[A-Za-z]*\): return {number, L"\([^"]*\)"};.*/\1|\2/p' \
                -e 's/^ *default: return {\(k[A-Za-z]*\), L"\([^"]*\)"};.*/\1|\2/p' "$root/platform/failure.cpp")

# The other way: each number of the note's table (a line that starts with a
# number and a capitalised description, after "Numbers and descriptions:")
# is one the code gives.
table=$(sed -n '/Numbers and descriptions:/,/^ *$/p' "$note" | sed -n 's/^ *\([0-9][0-9]*\)  *[A-Z].*/\1/p')
[ -n "$table" ] || fail "the note's table of numbers was not found"
while IFS= read -r number; do
    [ -n "$number" ] || continue
    checked=$((checked + 1))
    printf '%s\n' "${numbers[@]}" | grep -qx -- "$number" || fail "the note lists $number, which the code never gives"
done <<<"$table"

[ $checked -ge 30 ] || fail "only $checked texts found in the code: the extraction is broken"
[ $fails = 0 ] || exit 1
echo "$checked texts, titles and failures of the code are in the note"
