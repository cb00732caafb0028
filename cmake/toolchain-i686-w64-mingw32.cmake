# Cross build of the 32-bit Windows DLLs and programs with mingw-w64 (i686, posix threads).
# ORV_WINDOWS_SYSROOT is where scripts/build-windows.sh installs the Windows builds of the
# dependencies; only that tree is searched for packages, headers and libraries, so none of
# the host's Linux packages leak into the build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(ORV_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ORV_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORV_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ORV_MINGW_PREFIX}-windres)
set(CMAKE_AR ${ORV_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ORV_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT ORV_WINDOWS_SYSROOT AND DEFINED ENV{ORV_WINDOWS_SYSROOT})
  set(ORV_WINDOWS_SYSROOT $ENV{ORV_WINDOWS_SYSROOT})
endif()
# try_compile projects see the same variable.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORV_WINDOWS_SYSROOT)
set(CMAKE_FIND_ROOT_PATH /usr/${ORV_MINGW_PREFIX} ${ORV_WINDOWS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes and winpthread linked in, so that each DLL and program imports system
# DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and programs run under wine when it is there.
find_program(ORV_WINE NAMES wine)
if(ORV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORV_WINE})
endif()

# pkg-config, too, sees only the Windows tree.
if(ORV_WINDOWS_SYSROOT)
  set(ENV{PKG_CONFIG_LIBDIR} ${ORV_WINDOWS_SYSROOT}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
