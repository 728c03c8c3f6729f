#!/bin/sh
# Runs a Windows program under Wine: in the prefix and display of the lane
# that ctest handed the test, or of lane NL_LANE when that is set, else in
# WINEPREFIX as it is. A lane is a copy of the prefix with its own wineserver
# and X display, so that a test that needs the window in front to itself can
# run beside the others; `nl_wine_lanes` (scripts/common.sh) makes them.
. "$(dirname "$(readlink -f "$0")")/wine-lane-of-test.sh"
if [ -n "${NL_LANE:-}" ]; then
    lane=${WINEPREFIX:?}-lane$NL_LANE
    if [ ! -f "$lane/.nl-ready" ] || [ ! -f "$lane/.nl-display" ]; then
        echo "wine-lane: no Wine lane $NL_LANE at $lane; run: source scripts/common.sh; nl_wine 64; nl_wine_lanes" >&2
        exit 1
    fi
    WINEPREFIX=$lane
    DISPLAY=$(cat "$lane/.nl-display")
    export WINEPREFIX DISPLAY
fi
# Called as wine32-lane.sh for the 32-bit build, where 32-bit code runs natively.
case $(basename "$0") in
    wine32-lane*) wine=wine ;;
    *) wine=/usr/lib/wine/wine64 ;;
esac

# Every program a Windows program starts gets its output handles, so a
# program left running after the test would hold ctest's output pipe open,
# and ctest would wait for it until the test's time-out. So the program
# writes to a file that a helper copies to our output as it grows. The
# program carries a mark in its environment, which Wine hands on to every
# program started from it, so that the helper can name and end whatever is
# left over. The program runs as this script's child: at a time-out ctest
# ends the script with all its children.
out=$(mktemp "${TMPDIR:-/tmp}/wine-lane.XXXXXX") || exit 1
mark=NL_TEST_RUN=$$.$(date +%s%N)

# The processes carrying the mark, with their command lines.
marked() {
    for environ in $(grep -lzx "$mark" /proc/[0-9]*/environ 2>/dev/null); do
        dir=${environ%/environ}
        printf '%s %s\n' "${dir#/proc/}" "$(tr '\0' ' ' <"$dir/cmdline" 2>/dev/null)"
    done
}

(
    tail -n +1 -s 0.1 --pid=$$ -f "$out"
    rm -f "$out"
    # A program ended by the test a moment ago may still be on its way out.
    left=$(marked)
    tries=0
    while [ -n "$left" ] && [ $tries -lt 20 ]; do
        sleep 0.1
        left=$(marked)
        tries=$((tries + 1))
    done
    [ -n "$left" ] || exit 0
    echo "wine-lane: left running after the test:"
    printf '%s\n' "$left" | sed 's/^/    /'
    # Wine's own services and its server may serve other programs by now:
    # they stay. Anything else the test started is ended.
    printf '%s\n' "$left" | while read -r pid command; do
        case $command in
            *wineserver* | [Cc]:\\[Ww][Ii][Nn][Dd][Oo][Ww][Ss]\\*) ;;
            *) kill -KILL "$pid" 2>/dev/null ;;
        esac
    done
) &
run() { env "$mark" "$wine" "$@" >>"$out" 2>&1; }
run "$@"
status=$?
# A test program that wrote nothing at all never reached its main: every one
# prints before its first case. Wine's start failed in a lane (seen rarely,
# at once and without a word). No case ran, so it is said and run once more.
if [ $status -ne 0 ] && [ ! -s "$out" ]; then
    echo "wine-lane: $1 ended with status $status before it wrote anything; started once more" >>"$out"
    run "$@"
    status=$?
fi
exit $status
