# Cross-builds the Windows x64 deliverable with Debian's mingw-w64 (POSIX thread model, which
# GoogleTest needs for std::mutex). Test executables run under wine through the emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_DLLTOOL x86_64-w64-mingw32-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every test run uses the build tree's own prefix; scripts/wine-prefix.sh creates it fresh.
set(VELMORA_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix for the test run")
# The test run's own Xvfb display (started by scripts/wine-prefix.sh): a number taken from the
# build tree's path, so that two build trees on one machine do not meet.
string(MD5 tree_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${tree_hash}" 0 4 tree_hash)
math(EXPR display_number "0x${tree_hash} % 900 + 100")
set(VELMORA_WINE_DISPLAY ":${display_number}" CACHE STRING "X display of the wine test run")

# The same settings as scripts/wine-prefix.sh: the server's folder inside the build tree, no
# menu or file-association entries written into the user's home, the run's own display.
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${VELMORA_WINEPREFIX} TMPDIR=${VELMORA_WINEPREFIX}-tmp WINEDEBUG=-all
    WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe= DISPLAY=${VELMORA_WINE_DISPLAY}
    /usr/lib/wine/wine64)
