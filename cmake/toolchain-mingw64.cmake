# Toolchain for the Windows build (x86_64): Debian's mingw-w64 GCC with POSIX
# threads, every library linked in (one tarnwick.exe that imports only
# system DLLs), and wine as the emulator that runs the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TARNWICK_TARGET_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARNWICK_TARGET_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARNWICK_TARGET_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TARNWICK_TARGET_TRIPLET}-windres)
set(CMAKE_ASM_COMPILER ${TARNWICK_TARGET_TRIPLET}-gcc-posix)

# Debian's mingw packages (zlib, libgcrypt, libgpg-error, libksba) live in the
# toolchain's sysroot; the libraries built by scripts/install-deps-windows
# (GoogleTest) in a prefix inside the build folder, which the top-level
# CMakeLists adds. Programs come from the build machine, everything else only
# from those roots: /usr/include must never reach a mingw compile.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${TARNWICK_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest (and gtest_discover_tests) run every Windows program through wine,
# with a wine prefix of this build folder's own.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/windows/wine-run ${CMAKE_BINARY_DIR}/wineprefix)
