# Toolchain for the x86_64 collector: the build machine's own x86_64 GCC,
# named by its triplet so that the build is for x86_64 whichever compiler
# the main build uses.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TARNWICK_TARGET_TRIPLET x86_64-linux-gnu)
set(CMAKE_C_COMPILER ${TARNWICK_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TARNWICK_TARGET_TRIPLET}-g++)
