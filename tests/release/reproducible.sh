#!/usr/bin/env bash
# Two clones of the same commit, in folders of different names and lengths,
# built side by side, the second started a second later, with different time
# zones and umasks, must give a byte-identical updater and release zip. Only
# the updater is built.
#   reproducible.sh SOURCE_ROOT WORK_DIR
set -euo pipefail
root=$(realpath "$1") work=$(realpath -m "$2")
fails=0
fail() { printf 'FAIL: %s\n' "$*"; fails=$((fails + 1)); }

rev=$(git -C "$root" rev-parse HEAD 2>/dev/null) || { echo "not a git checkout: nothing to clone"; exit 77; }
commit_time=$(git -C "$root" log -1 --format=%ct "$rev")
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
    echo "note: uncommitted changes are not part of this check; it builds commit $rev"
fi

rm -rf "$work"
mkdir -p "$work"
one=$work/nl-clone-one
two=$work/second/nl-clone-two-in-a-longer-folder

# PE header field: the time stamp sits 8 bytes into the header that e_lfanew points at.
pe_stamp() {
    local pe
    pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
    od -An -tu4 -j$((pe + 8)) -N4 "$1" | tr -d ' '
}

build() {  # build DIR TZ UMASK
    git clone -q --shared --no-checkout "$root" "$1"
    git -C "$1" checkout -q --detach "$rev"
    (cd "$1" && umask "$3" && env -u SOURCE_DATE_EPOCH TZ="$2" scripts/release --out "$1/out" >"$1.log" 2>&1) ||
        { cat "$1.log"; echo "FAIL: the release command failed in $1"; exit 1; }
}

build "$one" UTC 022 &
first=$!
sleep 1  # a later second for the second build's start
build "$two" Pacific/Kiritimati 077 &
second=$!
status=0
wait "$first" || status=1
wait "$second" || status=1
[ $status = 0 ] || exit 1

zip=$(cd "$one/out" && ls NL6Update-*-win32.zip)
for f in NL6Update.exe "$zip"; do
    a=$(sha256sum <"$one/out/$f" | cut -d' ' -f1)
    b=$(sha256sum <"$two/out/$f" | cut -d' ' -f1)
    echo "$f: $a / $b"
    if [ "$a" != "$b" ]; then
        fail "$f differs between the two clones; first differing bytes (offset, octal values):"
        cmp -l "$one/out/$f" "$two/out/$f" | head -8 || true
    fi
done

stamp=$(pe_stamp "$one/out/NL6Update.exe")
[ "$stamp" = "$commit_time" ] || fail "PE time stamp $stamp is not the commit's time $commit_time"

# No folder of the build may be named in the program.
for exe in "$one/out/NL6Update.exe" "$two/out/NL6Update.exe"; do
    for path in nl-clone-one nl-clone-two-in-a-longer-folder "$work" "$root"; do
        if grep -qaF "$path" "$exe"; then fail "$exe names the build path $path"; fi
    done
done

# The zip: fixed order, permissions and times, and exactly the shipped files.
listing=$(zipinfo -T "$one/out/$zip" | awk '$1 ~ /^-/ {print $1, $7, $8}')
commit_dos=$(TZ=UTC date -d "@$((commit_time - commit_time % 2))" '+%Y%m%d.%H%M%S')
expected="-rwxr-xr-x $commit_dos NL6Update.exe
-rw-r--r-- $commit_dos README-update.txt"
[ "$listing" = "$expected" ] || fail "zip entries are
$listing
instead of
$expected"
unzip -p "$one/out/$zip" NL6Update.exe | cmp -s - "$one/out/NL6Update.exe" || fail "zip holds another NL6Update.exe"
unzip -p "$one/out/$zip" README-update.txt | cmp -s - "$root/docs/README-update.txt" ||
    fail "zip holds another README-update.txt"

# SOURCE_DATE_EPOCH, when set, wins over the commit's time, in the updater and in the zip.
(cd "$two" && SOURCE_DATE_EPOCH=1600000000 cmake --build --preset win32 --target NL6Update >/dev/null)
stamp=$(pe_stamp "$two/build/win32/bin/NL6Update.exe")
[ "$stamp" = 1600000000 ] || fail "with SOURCE_DATE_EPOCH=1600000000 the PE time stamp is $stamp"
(cd "$two" && SOURCE_DATE_EPOCH=1600000000 scripts/release --exe "$two/build/win32/bin/NL6Update.exe" \
    --out "$two/out-epoch" >/dev/null 2>&1) || fail "release with SOURCE_DATE_EPOCH failed"
times=$(zipinfo -T "$two/out-epoch/$zip" | awk '$1 ~ /^-/ {print $7}' | sort -u)
[ "$times" = 20200913.122640 ] || fail "with SOURCE_DATE_EPOCH=1600000000 the zip's times are $times"

[ $fails = 0 ] || exit 1
echo "two clones of $rev give the same updater and zip"
