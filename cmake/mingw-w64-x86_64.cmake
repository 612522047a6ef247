# Cross-compiling for Windows x86-64 with Debian's MinGW-w64 toolchain.
#
# The -posix compilers: their C++ library has std::thread and std::mutex (the win32 thread
# model's has not). Libraries are looked for only below ZEPHLORE_WINDOWS_DEPS, the folder that
# scripts/build-windows fills with the Windows builds of libcurl, LevelDB, RE2, nlohmann/json and
# GoogleTest; programs (python3, wine) come from the build host. Test executables run through
# Wine, so ctest runs the unit tests as it does on Linux.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_zw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_zw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_zw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_zw_triple}-windres)
set(CMAKE_AR ${_zw_triple}-gcc-ar-posix CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${_zw_triple}-gcc-ranlib-posix CACHE FILEPATH "ranlib")

# The dependency folder may come from the command line or the environment; try_compile
# projects see it too.
if(NOT ZEPHLORE_WINDOWS_DEPS AND DEFINED ENV{ZEPHLORE_WINDOWS_DEPS})
  set(ZEPHLORE_WINDOWS_DEPS "$ENV{ZEPHLORE_WINDOWS_DEPS}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZEPHLORE_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_zw_triple})
if(ZEPHLORE_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${ZEPHLORE_WINDOWS_DEPS} ${ZEPHLORE_WINDOWS_DEPS}/nlohmann)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ZEPHLORE_WINE NAMES wine wine64 PATHS /usr/lib/wine)
if(ZEPHLORE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEPHLORE_WINE})
endif()
