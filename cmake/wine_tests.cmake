# The Windows tests share one Wine prefix, one wineserver and one X display,
# and ctest runs them side by side. A test takes the display lock, and so
# runs alone among those that take it, when it reads the screen, looks at or
# changes the window in front, changes a system-wide setting (DPI, colours),
# starts programs that search every window by title (the updater itself,
# stand-ins with the main application's title) or ends programs by name.
# Tests that keep to their own temporary folder run without it. A long test
# that needs the window in front can have a lane of its own instead: a copy
# of the prefix with its own wineserver and display (cmake/wine-lane.sh),
# where it runs beside everything else.

# Discovers the tests of a test program. Every case takes the display lock
# except those matched by a PARALLEL pattern (gtest filter patterns), so a
# program added without any is safe by default. With LANE n the cases run one
# after another in lane n (see NL_WINE_LANES in scripts/common.sh). ONLY
# takes just the cases matched, EXCEPT leaves out those matched: a program
# whose cases go different ways has one call for each.
# COST: about how many seconds each case takes, when that is long, so that
# ctest starts it early.
#   nl_wine_tests(program [TIMEOUT seconds] [COST seconds] [ONLY pattern...] [EXCEPT pattern...]
#                 [PARALLEL pattern... | LANE n])
function(nl_wine_tests program)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;COST;LANE" "PARALLEL;ONLY;EXCEPT")
    if(NOT arg_TIMEOUT)
        set(arg_TIMEOUT 300)
    endif()
    set(discovery ${program} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300)
    set(properties TIMEOUT ${arg_TIMEOUT} LABELS wine)
    if(arg_COST)
        list(APPEND properties COST ${arg_COST})
    endif()
    # A gtest filter: the patterns to take, then after "-" those to leave out.
    set(only "*")
    if(arg_ONLY)
        list(JOIN arg_ONLY ":" only)
    endif()
    list(JOIN arg_EXCEPT ":" except)
    list(JOIN arg_PARALLEL ":" parallel)
    if(arg_LANE)
        gtest_discover_tests(${discovery} TEST_FILTER "${only}-${except}"
                             PROPERTIES ${properties} ENVIRONMENT NL_LANE=${arg_LANE} RESOURCE_LOCK nl_lane${arg_LANE})
    elseif(arg_PARALLEL)
        gtest_discover_tests(${discovery} TEST_FILTER "${parallel}-${except}" PROPERTIES ${properties})
        gtest_discover_tests(${discovery} TEST_FILTER "${only}-${parallel}:${except}"
                             PROPERTIES ${properties} RESOURCE_LOCK nl_display)
    else()
        gtest_discover_tests(${discovery} TEST_FILTER "${only}-${except}"
                             PROPERTIES ${properties} RESOURCE_LOCK nl_display)
    endif()
endfunction()

# The display lock for tests added one by one with add_test.
function(nl_wine_test_needs_display)
    set_tests_properties(${ARGN} PROPERTIES RESOURCE_LOCK nl_display)
endfunction()

# Lane n for a test added with add_test; `environment` keeps its own variables.
function(nl_wine_test_in_lane name lane)
    get_test_property(${name} ENVIRONMENT environment)
    if(NOT environment)
        set(environment "")
    endif()
    list(APPEND environment NL_LANE=${lane})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}" RESOURCE_LOCK nl_lane${lane})
endfunction()
