# liblzma and libzstd for the host-codec layer, as imported targets qx::lzma
# and qx::zstd, with QX_HAVE_LZMA / QX_HAVE_ZSTD telling whether each was
# found. Native builds find Debian's liblzma-dev and libzstd-dev; the mingw
# builds look in QX_WIN_DEPS_PREFIX (lib/liblzma.a, lib/libzstd.a,
# include/), which scripts/build-win-deps.sh fills.
if(CMAKE_CROSSCOMPILING AND WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(qx_win_deps_target win32)
  else()
    set(qx_win_deps_target win64)
  endif()
  set(QX_WIN_DEPS_PREFIX ${PROJECT_SOURCE_DIR}/build-deps/${qx_win_deps_target}
      CACHE PATH "Where the mingw builds of liblzma and libzstd lie")
  set(qx_host_hints NO_DEFAULT_PATH PATHS ${QX_WIN_DEPS_PREFIX})
else()
  set(qx_host_hints)
endif()

foreach(lib lzma zstd)
  string(TOUPPER ${lib} upper)
  find_path(QX_${upper}_INCLUDE_DIR NAMES ${lib}.h PATH_SUFFIXES include ${qx_host_hints})
  # The static archive first for static builds: qxarc, like the Setup stub,
  # is a program that travels on its own. A shared qxhostcodec takes the
  # shared library (the archives need not be position-independent).
  if(BUILD_SHARED_LIBS)
    set(qx_names ${lib} lib${lib})
  else()
    set(qx_names lib${lib}.a ${lib} lib${lib})
  endif()
  find_library(QX_${upper}_LIBRARY NAMES ${qx_names} PATH_SUFFIXES lib ${qx_host_hints})
  if(QX_${upper}_INCLUDE_DIR AND QX_${upper}_LIBRARY)
    set(QX_HAVE_${upper} ON)
    if(NOT TARGET qx::${lib})
      add_library(qx::${lib} UNKNOWN IMPORTED)
      set_target_properties(qx::${lib} PROPERTIES IMPORTED_LOCATION ${QX_${upper}_LIBRARY}
                                                  INTERFACE_INCLUDE_DIRECTORIES ${QX_${upper}_INCLUDE_DIR})
      if(CMAKE_CROSSCOMPILING AND WIN32 AND lib STREQUAL "lzma")
        # A static liblzma must not expect its functions from a DLL.
        set_target_properties(qx::${lib} PROPERTIES INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)
      endif()
    endif()
  else()
    set(QX_HAVE_${upper} OFF)
  endif()
endforeach()
