# shellcheck shell=sh
# Sourced: sets NL_LANE to the lane that ctest handed the running test (its
# resource nl_display, see cmake/wine_tests.cmake), when it handed one.
case ${CTEST_RESOURCE_GROUP_0_NL_DISPLAY:-} in
    id:*)
        NL_LANE=${CTEST_RESOURCE_GROUP_0_NL_DISPLAY#id:}
        NL_LANE=${NL_LANE%%,*}
        export NL_LANE
        ;;
esac
