# Targets that do not build for Windows yet: left out of the Windows build's
# "all" (and so of `make windows`) until their code has its Windows side;
# the test folders that need them are marked by tarnwick_windows_pending in
# tests/. Remove a name once it builds for Windows (one name a line, so
# that such changes merge). -DTARNWICK_WINDOWS_TRY_PENDING=ON keeps them in.
set(TARNWICK_WINDOWS_PENDING
)
if(NOT TARNWICK_WINDOWS_TRY_PENDING)
  foreach(target IN LISTS TARNWICK_WINDOWS_PENDING)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endforeach()
endif()

if(TARNWICK_STAND_IN_PLATFORM_TOOLS)
  add_dependencies(tarnwick_adb stand_in_platform_tools)
endif()
