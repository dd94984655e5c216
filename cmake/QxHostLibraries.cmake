# liblzma and libzstd for the host-codec layer, as imported targets qx::lzma
# and qx::zstd, with QX_HAVE_LZMA / QX_HAVE_ZSTD telling whether each was
# found. Native builds find Debian's liblzma-dev and libzstd-dev (through
# pkg-config where it is installed); the mingw builds take them from
# QX_WIN_DEPS_PREFIX alone (include/, lib/liblzma.a, lib/libzstd.a), which
# scripts/build-win-deps.sh fills from Debian's source packages.
#
# qx::lzma_small and qx::zstd_small are the same libraries built for size,
# for programs that only expand (an installer): in the mingw builds those of
# QX_WIN_DEPS_SMALL_PREFIX where it holds them, natively and otherwise the
# ones above.
include_guard(GLOBAL)

set(qx_for_windows OFF)
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(qx_for_windows ON)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(qx_win_deps_target win32)
  else()
    set(qx_win_deps_target win64)
  endif()
  set(QX_WIN_DEPS_PREFIX ${PROJECT_SOURCE_DIR}/build-deps/${qx_win_deps_target}
      CACHE PATH "Where the mingw builds of liblzma and libzstd lie (scripts/build-win-deps.sh ${qx_win_deps_target})")
  set(QX_WIN_DEPS_SMALL_PREFIX ${PROJECT_SOURCE_DIR}/build-deps/${qx_win_deps_target}-small
      CACHE PATH "Where the mingw builds of liblzma and libzstd made for size lie")
else()
  find_package(PkgConfig QUIET)
endif()

# Finds lib<lib> (lzma or zstd) as QX_<VAR>_INCLUDE_DIR and QX_<VAR>_LIBRARY,
# in <prefix> alone when one is given (the toolchain's root path would
# otherwise be put in front of it, and a library of the build machine must
# never be taken), and makes the imported target <target> of it. Sets
# <found_var> in the caller.
function(qx_find_host_library lib var prefix target found_var)
  if(prefix)
    set(where NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH PATHS ${prefix})
    set(names lib${lib}.a ${lib})
  else()
    set(where)
    set(names ${lib})
    if(PKG_CONFIG_FOUND)
      pkg_check_modules(QX_PC_${var} QUIET lib${lib})
      list(APPEND where HINTS ${QX_PC_${var}_INCLUDEDIR} ${QX_PC_${var}_LIBDIR})
    endif()
  endif()
  find_path(QX_${var}_INCLUDE_DIR NAMES ${lib}.h PATH_SUFFIXES include ${where})
  find_library(QX_${var}_LIBRARY NAMES ${names} PATH_SUFFIXES lib ${where})
  if(NOT (QX_${var}_INCLUDE_DIR AND QX_${var}_LIBRARY))
    set(${found_var} OFF PARENT_SCOPE)
    return()
  endif()
  set(${found_var} ON PARENT_SCOPE)
  if(NOT TARGET ${target})
    add_library(${target} UNKNOWN IMPORTED)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${QX_${var}_LIBRARY}
                                               INTERFACE_INCLUDE_DIRECTORIES ${QX_${var}_INCLUDE_DIR})
    if(WIN32 AND lib STREQUAL "lzma")
      # lzma.h declares its functions as imported from a DLL unless told
      # that the library is static.
      set_target_properties(${target} PROPERTIES INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)
    endif()
  endif()
endfunction()

foreach(lib lzma zstd)
  string(TOUPPER ${lib} upper)
  if(qx_for_windows)
    qx_find_host_library(${lib} ${upper} "${QX_WIN_DEPS_PREFIX}" qx::${lib} QX_HAVE_${upper})
    qx_find_host_library(${lib} ${upper}_SMALL "${QX_WIN_DEPS_SMALL_PREFIX}" qx::${lib}_small qx_have_small)
  else()
    qx_find_host_library(${lib} ${upper} "" qx::${lib} QX_HAVE_${upper})
    set(qx_have_small OFF)
  endif()
  if(QX_HAVE_${upper} AND NOT qx_have_small AND NOT TARGET qx::${lib}_small)
    add_library(qx::${lib}_small INTERFACE IMPORTED)
    set_target_properties(qx::${lib}_small PROPERTIES INTERFACE_LINK_LIBRARIES qx::${lib})
  endif()
endforeach()

if(qx_for_windows AND NOT (QX_HAVE_LZMA AND QX_HAVE_ZSTD))
  message(STATUS "liblzma/libzstd for Windows not found in ${QX_WIN_DEPS_PREFIX}: "
                 "bash scripts/build-win-deps.sh ${qx_win_deps_target} builds them")
endif()
