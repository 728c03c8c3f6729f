# Writes the release's time stamp, in seconds since 1970, to OUTPUT:
# SOURCE_DATE_EPOCH when the build's environment sets it, otherwise the time
# of the commit checked out in SOURCE_DIR. Never the clock, so that two builds
# of one commit give the same bytes. The file is rewritten only when the value
# changes, so that an unchanged stamp does not relink the updater.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -P source_date.cmake
if(NOT DEFINED SOURCE_DIR OR NOT DEFINED OUTPUT)
    message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<dir> -DOUTPUT=<file> -P source_date.cmake")
endif()

if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
    if(NOT epoch MATCHES "^[0-9]+$")
        message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds, not '${epoch}'")
    endif()
else()
    execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch ERROR_VARIABLE git_error RESULT_VARIABLE git_result
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT git_result EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
        message(FATAL_ERROR "The updater's time stamp comes from the commit, but ${SOURCE_DIR} has none "
                            "(${git_error}). Set SOURCE_DATE_EPOCH to build outside a git checkout.")
    endif()
endif()

set(old "")
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL "${epoch}\n")
    file(WRITE "${OUTPUT}" "${epoch}\n")
endif()
