# Cross toolchain for the 32-bit ARM collector: ARMv7-A, EABI5, hard float,
# with Debian's arm-linux-gnueabihf GCC.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(TARNWICK_TARGET_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${TARNWICK_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TARNWICK_TARGET_TRIPLET}-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfloat-abi=hard -mfpu=vfpv3-d16")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfloat-abi=hard -mfpu=vfpv3-d16")
set(CMAKE_FIND_ROOT_PATH /usr/${TARNWICK_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
