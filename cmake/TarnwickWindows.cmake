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
# windres, for the application manifest (src/tarnwick.manifest.in).
enable_language(RC)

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
# The tests' own digests (tests/testing/archive_tools.h) come from the
# build's crypto library there.
set_target_properties(OpenSSL::Crypto PROPERTIES INTERFACE_LINK_LIBRARIES support_crypto)

# The platform tools that tarnwick.exe carries and deploys beside itself:
# the Android platform tools' adb.exe and its two libraries (a release), or
# the tests' stand-in adb.exe and placeholder libraries (a test build, which
# reaches only the simulated phone through tests/windows/adb_relay.py).
option(TARNWICK_STAND_IN_PLATFORM_TOOLS
       "Windows test build: carry the tests' stand-in adb.exe instead of the real platform tools" OFF)
if(TARNWICK_STAND_IN_PLATFORM_TOOLS AND TARNWICK_PLATFORM_TOOLS_DIR)
  message(FATAL_ERROR "Give either TARNWICK_PLATFORM_TOOLS_DIR (a release) or "
                      "TARNWICK_STAND_IN_PLATFORM_TOOLS (a test build), not both")
endif()
if(NOT TARNWICK_STAND_IN_PLATFORM_TOOLS AND NOT TARNWICK_PLATFORM_TOOLS_DIR)
  message(FATAL_ERROR "The Windows build carries adb.exe, AdbWinApi.dll and AdbWinUsbApi.dll: "
                      "give -DTARNWICK_PLATFORM_TOOLS_DIR=<the Android platform tools for Windows> "
                      "(see README.md, \"The Windows build\"), or "
                      "-DTARNWICK_STAND_IN_PLATFORM_TOOLS=ON for a test build")
endif()
if(TARNWICK_STAND_IN_PLATFORM_TOOLS)
  message(STATUS "Test build: tarnwick.exe carries the tests' stand-in adb.exe, which reaches "
                  "only the simulated phone; never release it")
endif()

# The carried files of the real platform tools, in deployment order, and
# their sizes in the release the tool was checked with.
set(tarnwick_windows_tool_names adb.exe AdbWinApi.dll AdbWinUsbApi.dll)
set(tarnwick_windows_tool_sizes 8485016 108184 73368)

# tarnwick_windows_platform_tools(<var>): the files to carry, in order.
function(tarnwick_windows_platform_tools var)
  if(TARNWICK_STAND_IN_PLATFORM_TOOLS)
    set(${var} ${TARNWICK_STAND_IN_PLATFORM_TOOL_FILES} PARENT_SCOPE)
    return()
  endif()
  set(dir "${TARNWICK_PLATFORM_TOOLS_DIR}")
  # order.txt, when present, names the files; otherwise the three by name.
  if(EXISTS "${dir}/order.txt")
    file(STRINGS "${dir}/order.txt" names)
  else()
    set(names ${tarnwick_windows_tool_names})
  endif()
  if(NOT names STREQUAL tarnwick_windows_tool_names)
    string(REPLACE ";" ", " got "${names}")
    message(WARNING "TARNWICK_PLATFORM_TOOLS_DIR carries ${got}; the tool deploys and removes "
                    "adb.exe, AdbWinApi.dll, AdbWinUsbApi.dll, in that order")
  endif()
  set(files "")
  foreach(name IN LISTS names)
    set(file "${dir}/${name}")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "TARNWICK_PLATFORM_TOOLS_DIR lacks ${name} (${file})")
    endif()
    list(FIND tarnwick_windows_tool_names "${name}" index)
    if(index GREATER_EQUAL 0)
      list(GET tarnwick_windows_tool_sizes ${index} expected)
      file(SIZE "${file}" size)
      if(NOT size EQUAL expected)
        message(WARNING "${file} has ${size} bytes, not the ${expected} of the platform tools "
                        "release the tool was checked with")
      endif()
    endif()
    list(APPEND files "${file}")
  endforeach()
  set(${var} ${files} PARENT_SCOPE)
endfunction()
