set(CMAKE_C_COMPILER ${NL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${NL_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${NL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine, in the test's lane when it names one (wine-lane.sh). The 64-bit one
# is /usr/lib/wine/wine64, not the "wine" script: that prefers the 32-bit
# loader, which some kernels only emulate.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-lane.sh)
else()
    find_program(NL_WINE wine REQUIRED)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine32-lane.sh)
endif()
