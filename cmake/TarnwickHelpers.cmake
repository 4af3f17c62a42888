# Warning and sanitizer switches shared by the product, the tests and the benchmarks.
add_library(tarnwick_build_flags INTERFACE)
target_compile_options(tarnwick_build_flags INTERFACE -Wall -Wextra)
if(TARNWICK_WERROR)
  target_compile_options(tarnwick_build_flags INTERFACE -Werror)
endif()
if(TARNWICK_SANITIZE)
  target_compile_options(tarnwick_build_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tarnwick_build_flags INTERFACE -fsanitize=address,undefined)
endif()

# tarnwick_not_on_windows(<folder> <reason>): the Windows build leaves out
# the sub-folder <folder> of the current folder (a Linux-only test, or code
# not built for Windows yet); the reason is there for the reader.
macro(tarnwick_not_on_windows folder reason)
  list(APPEND tarnwick_not_on_windows_folders "${CMAKE_CURRENT_SOURCE_DIR}/${folder}")
endmacro()

# tarnwick_windows_pending(<folder>): the Windows build leaves out the
# sub-folder <folder> until the code its tests need builds for Windows;
# -DTARNWICK_WINDOWS_TRY_PENDING=ON adds it all the same, to work on it.
macro(tarnwick_windows_pending folder)
  if(NOT TARNWICK_WINDOWS_TRY_PENDING)
    list(APPEND tarnwick_not_on_windows_folders "${CMAKE_CURRENT_SOURCE_DIR}/${folder}")
  endif()
endmacro()

# Adds every immediate sub-folder of DIR that holds a CMakeLists.txt, in name order,
# so that a new layer or test folder needs no edit of its parent; on Windows
# without those named before by tarnwick_not_on_windows or
# tarnwick_windows_pending.
function(tarnwick_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(WIN32 AND child IN_LIST tarnwick_not_on_windows_folders)
      continue()
    endif()
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# The source and build folders as the tests name them: on Windows the
# paths wine gives them (drive Z: is the Linux root).
if(WIN32)
  set(TARNWICK_TEST_SOURCE_DIR "Z:${PROJECT_SOURCE_DIR}")
  set(TARNWICK_TEST_BINARY_DIR "Z:${PROJECT_BINARY_DIR}")
else()
  set(TARNWICK_TEST_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
  set(TARNWICK_TEST_BINARY_DIR "${PROJECT_BINARY_DIR}")
endif()

# The phone simulator is python started again by every adb call of a test:
# its compiled modules are kept, in the build folder and never beside the
# sources, whatever the environment says about writing them (the C++ tests
# set the same through testing/sim_phone.h).
set(TARNWICK_TEST_PYTHON_ENV "PYTHONDONTWRITEBYTECODE=" "PYTHONPYCACHEPREFIX=${PROJECT_BINARY_DIR}/pycache")

# tarnwick_test(NAME SOURCES... LIBS ...): one GoogleTest executable registered with CTest.
function(tarnwick_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock_main tarnwick_build_flags)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    TARNWICK_SOURCE_DIR="${TARNWICK_TEST_SOURCE_DIR}"
    TARNWICK_BINARY_DIR="${TARNWICK_TEST_BINARY_DIR}")
  # Every case may use the whole runs of the pass (testing/shared_run.h).
  set(properties FIXTURES_REQUIRED shared_runs
    ENVIRONMENT "TARNWICK_TEST_SHARED_RUNS=${TARNWICK_TEST_BINARY_DIR}/tests/shared-runs")
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  if(WIN32)
    # Listing a Windows test program's tests runs it under wine: at test
    # time, inside scripts/wine-ctest's session, rather than in every build.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST
                         PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  endif()
endfunction()
