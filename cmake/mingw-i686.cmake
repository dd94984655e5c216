# Cross build for Windows with Debian's mingw-w64 (i686-w64-mingw32):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release
set(QX_MINGW_TRIPLET i686-w64-mingw32)
# The 32-bit build is the shipped Setup.exe: the smaller runtime, no threads
# (cross-build qxarc.exe with the x86_64 toolchain, or set QX_MINGW_THREADS to
# posix for a 32-bit one).
if(NOT QX_MINGW_THREADS)
  set(QX_MINGW_THREADS win32)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
