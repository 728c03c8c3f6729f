#!/bin/sh
# Linker launcher: runs the link command given after the stamp file with
# SOURCE_DATE_EPOCH set from that file, which GNU ld writes as the PE time
# stamp instead of the time of the link.
set -e
SOURCE_DATE_EPOCH=$(cat "$1")
export SOURCE_DATE_EPOCH
shift
exec "$@"
