# 32-bit Windows, cross-built with MinGW-w64:
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake -DZEMO_BUILD_WINDOW=OFF
# No emulator: wine64 cannot run 32-bit programs (it exits 0 without running
# them), so this build's tests are only the checks that need no execution.
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
