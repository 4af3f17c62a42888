# libgcrypt, libksba and libgpg-error as one imported target,
# Tarnwick::Gcrypt, when all three are found (TARNWICK_GCRYPT_FOUND). Plain
# find_path/find_library, so that a cross build finds the mingw copies
# through its toolchain's root path.
if(WIN32 AND TARGET Ksba::Ksba)
  # cmake/TarnwickWindows.cmake found the static mingw libraries already.
  find_path(TARNWICK_GCRYPT_INCLUDE gcrypt.h REQUIRED)
  find_path(TARNWICK_KSBA_INCLUDE ksba.h REQUIRED)
  add_library(Tarnwick::Gcrypt INTERFACE IMPORTED)
  target_include_directories(Tarnwick::Gcrypt INTERFACE
    ${TARNWICK_GCRYPT_INCLUDE} ${TARNWICK_KSBA_INCLUDE})
  target_link_libraries(Tarnwick::Gcrypt INTERFACE Ksba::Ksba)
  set(TARNWICK_GCRYPT_FOUND TRUE)
  return()
endif()
find_path(TARNWICK_GCRYPT_INCLUDE gcrypt.h)
find_path(TARNWICK_KSBA_INCLUDE ksba.h)
find_library(TARNWICK_GCRYPT_LIBRARY gcrypt)
find_library(TARNWICK_KSBA_LIBRARY ksba)
find_library(TARNWICK_GPG_ERROR_LIBRARY gpg-error)
set(TARNWICK_GCRYPT_FOUND FALSE)
if(TARNWICK_GCRYPT_INCLUDE AND TARNWICK_KSBA_INCLUDE AND TARNWICK_GCRYPT_LIBRARY
   AND TARNWICK_KSBA_LIBRARY AND TARNWICK_GPG_ERROR_LIBRARY)
  set(TARNWICK_GCRYPT_FOUND TRUE)
  add_library(Tarnwick::Gcrypt INTERFACE IMPORTED)
  target_include_directories(Tarnwick::Gcrypt INTERFACE
    ${TARNWICK_GCRYPT_INCLUDE} ${TARNWICK_KSBA_INCLUDE})
  target_link_libraries(Tarnwick::Gcrypt INTERFACE
    ${TARNWICK_KSBA_LIBRARY} ${TARNWICK_GCRYPT_LIBRARY} ${TARNWICK_GPG_ERROR_LIBRARY})
endif()
