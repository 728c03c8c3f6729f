#!/usr/bin/env bash
# Runs a Windows test program under Wine with NL_SMALL_VOLUME naming the root
# of a small file system mounted for the run. Exits 77 (skipped) with the
# reason where this machine cannot mount one.
#   small_volume.sh EMULATOR TEST.EXE GTEST_FILTER
set -u
emulator=$1 program=$2 filter=$3
dir=$(mktemp -d /tmp/nl-small.XXXXXX)
if ! err=$(mount -t tmpfs -o size=16m,mode=0755 nl-small "$dir" 2>&1); then
    rmdir "$dir"
    echo "skipped: no small file system can be mounted here (${err:-mount failed}; needs root)"
    exit 77
fi
trap 'umount "$dir"; rmdir "$dir"' EXIT
output=$(NL_SMALL_VOLUME="Z:${dir//\//\\}" "$emulator" "$program" --gtest_filter="$filter" 2>&1)
status=$?
printf '%s\n' "$output"
# The test skips itself without the volume: here that would be a fault.
if grep -q '\[  SKIPPED \]' <<<"$output"; then exit 1; fi
grep -q '\[  PASSED  \] 1 test\.' <<<"$output" || exit 1
exit $status
