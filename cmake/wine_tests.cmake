# The Windows tests share one Wine prefix, one wineserver and one X display,
# and ctest runs them side by side. A test takes the display lock, and so
# runs alone among those that take it, when it reads the screen, looks at or
# changes the window in front, changes a system-wide setting (DPI, colours),
# starts programs that search every window by title (the updater itself,
# stand-ins with the main application's title) or ends programs by name.
# Tests that keep to their own temporary folder run without it.

# Discovers the tests of a test program. Every case takes the display lock
# except those matched by a PARALLEL pattern (gtest filter patterns), so a
# program added without any is safe by default.
#   nl_wine_tests(program [TIMEOUT seconds] [PARALLEL pattern...])
function(nl_wine_tests program)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "PARALLEL")
    if(NOT arg_TIMEOUT)
        set(arg_TIMEOUT 300)
    endif()
    set(discovery DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300)
    if(arg_PARALLEL)
        list(JOIN arg_PARALLEL ":" parallel)
        gtest_discover_tests(${program} ${discovery} TEST_FILTER "${parallel}"
                             PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS wine)
        gtest_discover_tests(${program} ${discovery} TEST_FILTER "-${parallel}"
                             PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS wine RESOURCE_LOCK nl_display)
    else()
        gtest_discover_tests(${program} ${discovery}
                             PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS wine RESOURCE_LOCK nl_display)
    endif()
endfunction()

# The display lock for tests added one by one with add_test.
function(nl_wine_test_needs_display)
    set_tests_properties(${ARGN} PROPERTIES RESOURCE_LOCK nl_display)
endfunction()
