#!/bin/sh
# Runs a Windows program under Wine: in the prefix and display of
# lane NL_LANE when that is set, else in WINEPREFIX as it is. A lane is a
# copy of the prefix with its own wineserver and X display, so that a test
# that needs the window in front to itself can run beside the others;
# `nl_wine_lanes` (scripts/common.sh) makes them.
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
    wine32-lane*) exec wine "$@" ;;
    *) exec /usr/lib/wine/wine64 "$@" ;;
esac
