# ctest runs the Windows tests side by side under Wine. A test that reads the screen, looks at or
# changes the window in front, changes a system-wide setting (DPI, colours),
# starts programs that search every window by title (the updater itself,
# stand-ins with the main application's title) or ends programs by name needs
# a display to itself: it runs in a lane, a copy of the prefix with its own
# wineserver and X display (cmake/wine-lane.sh), alone there. ctest hands out
# the lanes as resources (RESOURCE_GROUPS nl_display:1, the lanes listed in
# cmake/wine-lanes.json, which the test presets name), so such tests run as
# many at a time as there are lanes, each in whichever lane is free. Tests
# that keep to their own temporary folder and show no window run in the
# prefix itself, beside everything else.

# Discovers the tests of a test program. Every case takes a lane except
# those matched by a PARALLEL pattern (gtest filter patterns), so a program
# added without any is safe by default. ONLY takes just the cases matched,
# EXCEPT leaves out those matched: a program whose cases go different ways has
# one call for each.
# COST: about how many seconds each case takes, when that is long, so that
# a first ctest run starts it early; later runs go by the times ctest noted.
#   nl_wine_tests(program [TIMEOUT seconds] [COST seconds] [ONLY pattern...] [EXCEPT pattern...]
#                 [PARALLEL pattern...])
function(nl_wine_tests program)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;COST" "PARALLEL;ONLY;EXCEPT")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "nl_wine_tests(${program}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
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
    if(arg_PARALLEL)
        gtest_discover_tests(${discovery} TEST_FILTER "${parallel}-${except}" PROPERTIES ${properties})
        gtest_discover_tests(${discovery} TEST_FILTER "${only}-${parallel}:${except}"
                             PROPERTIES ${properties} RESOURCE_GROUPS nl_display:1)
    else()
        gtest_discover_tests(${discovery} TEST_FILTER "${only}-${except}"
                             PROPERTIES ${properties} RESOURCE_GROUPS nl_display:1)
    endif()
endfunction()

# A lane for tests added one by one with add_test.
function(nl_wine_test_needs_display)
    set_tests_properties(${ARGN} PROPERTIES RESOURCE_GROUPS nl_display:1)
endfunction()
