# liblzma and libzstd for the host-codec layer, as imported targets qx::lzma
# and qx::zstd, with QX_HAVE_LZMA / QX_HAVE_ZSTD telling whether each was
# found. Native builds find Debian's liblzma-dev and libzstd-dev (through
# pkg-config where it is installed); the mingw builds take them from
# QX_WIN_DEPS_PREFIX alone (include/, lib/liblzma.a, lib/libzstd.a), which
# scripts/build-win-deps.sh fills from Debian's source packages.
include_guard(GLOBAL)

if(CMAKE_CROSSCOMPILING AND WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(qx_win_deps_target win32)
  else()
    set(qx_win_deps_target win64)
  endif()
  set(QX_WIN_DEPS_PREFIX ${PROJECT_SOURCE_DIR}/build-deps/${qx_win_deps_target}
      CACHE PATH "Where the mingw builds of liblzma and libzstd lie (scripts/build-win-deps.sh ${qx_win_deps_target})")
  # Only the prefix: the toolchain's root path would otherwise be put in
  # front of it, and a library of the build machine must never be taken.
  set(qx_host_hints NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH PATHS ${QX_WIN_DEPS_PREFIX})
else()
  set(qx_host_hints)
  find_package(PkgConfig QUIET)
endif()

foreach(lib lzma zstd)
  string(TOUPPER ${lib} upper)
  if(PKG_CONFIG_FOUND AND NOT (CMAKE_CROSSCOMPILING AND WIN32))
    pkg_check_modules(QX_PC_${upper} QUIET lib${lib})
  endif()
  find_path(QX_${upper}_INCLUDE_DIR NAMES ${lib}.h HINTS ${QX_PC_${upper}_INCLUDEDIR} PATH_SUFFIXES include
            ${qx_host_hints})
  # The static archive first in the mingw prefix; natively whichever the
  # system offers (Debian's shared one).
  if(CMAKE_CROSSCOMPILING AND WIN32)
    set(qx_names lib${lib}.a ${lib})
  else()
    set(qx_names ${lib})
  endif()
  find_library(QX_${upper}_LIBRARY NAMES ${qx_names} HINTS ${QX_PC_${upper}_LIBDIR} PATH_SUFFIXES lib ${qx_host_hints})
  if(QX_${upper}_INCLUDE_DIR AND QX_${upper}_LIBRARY)
    set(QX_HAVE_${upper} ON)
    if(NOT TARGET qx::${lib})
      add_library(qx::${lib} UNKNOWN IMPORTED)
      set_target_properties(qx::${lib} PROPERTIES IMPORTED_LOCATION ${QX_${upper}_LIBRARY}
                                                  INTERFACE_INCLUDE_DIRECTORIES ${QX_${upper}_INCLUDE_DIR})
      if(WIN32 AND lib STREQUAL "lzma")
        # lzma.h declares its functions as imported from a DLL unless told
        # that the library is static.
        set_target_properties(qx::${lib} PROPERTIES INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)
      endif()
    endif()
  else()
    set(QX_HAVE_${upper} OFF)
  endif()
endforeach()

if(CMAKE_CROSSCOMPILING AND WIN32 AND NOT (QX_HAVE_LZMA AND QX_HAVE_ZSTD))
  message(STATUS "liblzma/libzstd for Windows not found in ${QX_WIN_DEPS_PREFIX}: "
                 "bash scripts/build-win-deps.sh ${qx_win_deps_target} builds them")
endif()
