# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the posix thread
# model, which std::thread and std::mutex need). Everything is linked
# statically so that the .exe runs on a Windows computer without any of the
# compiler's DLLs beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(RVLT_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RVLT_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RVLT_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${RVLT_MINGW}-windres)
set(CMAKE_AR ${RVLT_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${RVLT_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

# The cross-built dependencies live in one prefix (scripts/windows.sh builds
# it); nothing from the build machine's own /usr may be picked up by mistake.
if(NOT RVLT_WINDOWS_PREFIX AND DEFINED ENV{RVLT_WINDOWS_PREFIX})
  set(RVLT_WINDOWS_PREFIX $ENV{RVLT_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${RVLT_MINGW} ${RVLT_WINDOWS_PREFIX})
set(CMAKE_PREFIX_PATH ${RVLT_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_PACKAGE_PREFER_CONFIG ON)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
set(ENV{PKG_CONFIG_LIBDIR} ${RVLT_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# RapidJSON, the date library, Eigen and Boost's headers are linked into the
# prefix's include folder; they are the same on both systems.
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${RVLT_WINDOWS_PREFIX}/include)
