#!/usr/bin/env bash
# Runs Windows tests under Wine with a second drive letter that maps onto a
# fresh folder: a link in the prefix's dosdevices (the lane's, when the test
# has one), as a mapped or substituted drive is on Windows. NL_SECOND_DRIVE names
# the letter ("Y:"), NL_SECOND_DRIVE_ROOT the same folder through Z:. The link
# and the folder are removed afterwards.
#   second_drive.sh EMULATOR TEST.EXE GTEST_FILTER CASES
# CASES: how many cases the filter takes; fewer passing is a failure.
set -u
emulator=$1 program=$2 filter=$3 cases=$4
prefix=${WINEPREFIX:?}
. "$(dirname "$0")/../../cmake/wine-lane-of-test.sh"
[ -z "${NL_LANE:-}" ] || prefix=$prefix-lane$NL_LANE
dir=$(mktemp -d /tmp/nl-drive.XXXXXX)
letter=
# ln -T fails when the name is taken, so tests side by side never share a letter.
for l in y x w v u t s r q p o n m; do
    if ln -sT "$dir" "$prefix/dosdevices/$l:" 2>/dev/null; then letter=$l; break; fi
done
if [ -z "$letter" ]; then
    rmdir "$dir"
    echo "second_drive: no free drive letter in $prefix/dosdevices"
    exit 1
fi
trap 'rm -f "$prefix/dosdevices/$letter:"; rm -rf "$dir"' EXIT
output=$(NL_SECOND_DRIVE="${letter^^}:" NL_SECOND_DRIVE_ROOT="Z:${dir//\//\\}" \
         "$emulator" "$program" --gtest_filter="$filter" 2>&1)
status=$?
printf '%s\n' "$output"
# The tests skip themselves without the drive: here that would be a fault.
if grep -q '\[  SKIPPED \]' <<<"$output"; then exit 1; fi
grep -q "\[  PASSED  \] $cases tests\?\." <<<"$output" || exit 1
exit $status
