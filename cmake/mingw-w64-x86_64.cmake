# Cross toolchain: Debian 12 host -> 64-bit Windows with MinGW-w64 GCC 12 (posix threads).
# Needs g++-mingw-w64-x86-64-posix; wine and wine64 run the results (.ci/windows does both).
# Used by the "mingw" preset: cmake --preset mingw
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)

# Target headers and libraries come from the MinGW sysroot only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Fully static programs: no libstdc++, libgcc or winpthread DLL to ship beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 10 and later (the MinGW default too, but Asio reads it, so say it).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")

# Boost is header-only here (Debian's libboost1.81-dev). The host's /usr/include holds glibc
# headers and must never reach the MinGW include path, so the build folder gets a directory
# holding nothing but a "boost" link, and every target sees that one.
set(MINGW_BOOST_HEADERS /usr/include/boost CACHE PATH "Boost header tree for the Windows build")
set(mingw_boost_shim ${CMAKE_BINARY_DIR}/mingw-boost-include)
if(NOT IS_SYMLINK ${mingw_boost_shim}/boost)
  file(MAKE_DIRECTORY ${mingw_boost_shim})
  file(CREATE_LINK ${MINGW_BOOST_HEADERS} ${mingw_boost_shim}/boost SYMBOLIC)
endif()
# As a system directory, so that our warnings-as-errors do not apply to Boost's own code.
# -mbig-obj: Beast objects can pass the 32,767 COFF section limit of the plain object format.
# BOOST_SYSTEM_USE_UTF8: the system's error texts come as UTF-8, like all our text, rather than
# in the Windows code page (everywhere alike, since those functions are inline).
set(CMAKE_CXX_FLAGS_INIT
    "-D_WIN32_WINNT=0x0A00 -DBOOST_SYSTEM_USE_UTF8 -Wa,-mbig-obj -isystem \"${mingw_boost_shim}\"")
# find_package(Boost) then finds the same tree, never the host's BoostConfig.cmake.
set(Boost_INCLUDE_DIR ${mingw_boost_shim} CACHE PATH "" FORCE)
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_NO_SYSTEM_PATHS ON)

# CTest runs the .exe files under wine (.ci/windows sets WINEPREFIX and WINEDEBUG).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/wine)
