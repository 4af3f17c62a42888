# Cross toolchain for the 32-bit x86 collector: i686, with Debian's
# i686-linux-gnu GCC. Debian names the same target i386 for its libraries, so
# the collector's libnettle.a comes from /usr/lib/i386-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TARNWICK_TARGET_TRIPLET i686-linux-gnu)
set(CMAKE_C_COMPILER ${TARNWICK_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TARNWICK_TARGET_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${TARNWICK_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
