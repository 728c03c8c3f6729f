# 64-bit build of the same sources. Only for running the Windows tests on
# machines whose kernel cannot run 32-bit code, where 32-bit Wine is emulated
# and far too slow; the product itself is the 32-bit build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(NL_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
