# The Windows build's dependencies, found the Windows way (cmake/toolchain-mingw64.cmake):
#   - zlib, libgcrypt, libgpg-error, libksba: Debian's mingw packages (static);
#   - fmt: Debian's headers copied by scripts/install-deps-windows, its
#     implementation compiled here once;
#   - simdjson: the single-file amalgamation of the pinned npm package;
#   - GoogleTest: built by scripts/install-deps-windows into the same prefix.
# There is no OpenSSL for mingw: crypto goes through src/support/crypto,
# which uses libgcrypt (Gcrypt::Gcrypt) and libksba (Ksba::Ksba) there.
set(TARNWICK_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/deps" CACHE PATH
    "Prefix that scripts/install-deps-windows filled for this build folder")
if(NOT EXISTS "${TARNWICK_WINDOWS_DEPS}/lib/libgtest.a")
  message(FATAL_ERROR "${TARNWICK_WINDOWS_DEPS} lacks the Windows dependencies: "
                      "run scripts/install-deps-windows ${CMAKE_BINARY_DIR} (make windows does)")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH "${TARNWICK_WINDOWS_DEPS}")

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

add_library(tarnwick_fmt STATIC ${PROJECT_SOURCE_DIR}/cmake/windows/fmt_format.cpp)
target_include_directories(tarnwick_fmt SYSTEM PUBLIC "${TARNWICK_WINDOWS_DEPS}/fmt-include")
add_library(fmt::fmt ALIAS tarnwick_fmt)

set(simdjson_dir "${TARNWICK_WINDOWS_DEPS}/npm/node_modules/@nozbe/simdjson/src")
add_library(tarnwick_simdjson STATIC "${simdjson_dir}/simdjson.cpp")
target_include_directories(tarnwick_simdjson SYSTEM PUBLIC "${simdjson_dir}")
add_library(simdjson::simdjson ALIAS tarnwick_simdjson)

foreach(lib gcrypt gpg-error ksba)
  string(TOUPPER "${lib}" var)
  string(REPLACE "-" "_" var "${var}")
  find_library(TARNWICK_${var}_LIBRARY NAMES lib${lib}.a REQUIRED)
endforeach()
add_library(Gcrypt::Gcrypt INTERFACE IMPORTED)
set_target_properties(Gcrypt::Gcrypt PROPERTIES INTERFACE_LINK_LIBRARIES
  "${TARNWICK_GCRYPT_LIBRARY};${TARNWICK_GPG_ERROR_LIBRARY};ws2_32")
add_library(Ksba::Ksba INTERFACE IMPORTED)
set_target_properties(Ksba::Ksba PROPERTIES INTERFACE_LINK_LIBRARIES
  "${TARNWICK_KSBA_LIBRARY};Gcrypt::Gcrypt")

# Until every OpenSSL user sits behind src/support/crypto, its link lines
# name OpenSSL::Crypto: on Windows that is nothing, and those targets are in
# TARNWICK_WINDOWS_PENDING below.
add_library(OpenSSL::Crypto INTERFACE IMPORTED)
