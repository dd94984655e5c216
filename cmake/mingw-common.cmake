# Shared part of the mingw-w64 toolchain files; QX_MINGW_TRIPLET names the
# target (i686-w64-mingw32 or x86_64-w64-mingw32).
set(CMAKE_SYSTEM_NAME Windows)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${QX_MINGW_TRIPLET}")

# Debian installs a win32-threads and a posix-threads flavour of the
# compilers (QX_MINGW_THREADS picks one). qxarc handles members on several
# threads with std::thread and std::mutex, which GCC 12 offers only in the
# posix-threads flavour; Setup uses no threads, and its runtime is smaller
# with the win32-threads one.
if(NOT QX_MINGW_THREADS)
  set(QX_MINGW_THREADS posix)
endif()
find_program(CMAKE_C_COMPILER NAMES ${QX_MINGW_TRIPLET}-gcc-${QX_MINGW_THREADS} ${QX_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${QX_MINGW_TRIPLET}-g++-${QX_MINGW_THREADS} ${QX_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${QX_MINGW_TRIPLET}-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${QX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Sections per function and object let the linker drop what the programs
# never call; the C and C++ runtimes are linked in, so a program needs no DLL
# beyond the system's own.
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
# Release builds optimise for size: Setup.exe is downloaded with every
# product, and the expansion it runs is bound by the disk, not the CPU.
# (A cache entry: CMake would append its own -O3 to an _INIT value.)
set(CMAKE_CXX_FLAGS_RELEASE "-Os -DNDEBUG" CACHE STRING "Flags used by the C++ compiler in Release builds")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--gc-sections")
