# Link settings of the Windows programs that a user starts by double-click
# (Setup.exe and the probes that test its protection).

# qx_windows_gui_program(<target> [MANIFEST]): GUI subsystem (no console
# window), entered through QxSecureEntry, which restricts the DLL search to
# the system directory before the C runtime runs anything; with MANIFEST the
# application manifest is embedded. Release builds are stripped.
function(qx_windows_gui_program target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "MANIFEST;UNPROTECTED" "" "")
  set(dir ${PROJECT_SOURCE_DIR}/src/platform/win32/setup)
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
  if(NOT ARG_UNPROTECTED)
    target_sources(${target} PRIVATE ${dir}/entry.cpp)
    # The entry symbol carries the leading underscore of 32-bit C names.
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      target_link_options(${target} PRIVATE -Wl,-e,_QxSecureEntry)
    else()
      target_link_options(${target} PRIVATE -Wl,-e,QxSecureEntry)
    endif()
  endif()
  if(ARG_MANIFEST)
    target_sources(${target} PRIVATE ${dir}/setup.rc)
    set_property(SOURCE ${dir}/setup.rc APPEND PROPERTY OBJECT_DEPENDS ${dir}/setup.manifest)
    set_property(SOURCE ${dir}/setup.rc APPEND PROPERTY INCLUDE_DIRECTORIES ${dir})
  endif()
  target_link_options(${target} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
endfunction()
