# Shared part of the Debian cross toolchain files: the including file sets
# COLORNET_TRIPLE, CMAKE_SYSTEM_PROCESSOR, CMAKE_LIBRARY_ARCHITECTURE and
# COLORNET_EMULATOR, and optionally COLORNET_SYSROOT (libraries unpacked
# outside the package manager).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${COLORNET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${COLORNET_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${COLORNET_TRIPLE})
if(COLORNET_SYSROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${COLORNET_SYSROOT})
  # Quoted: the folder may have a space in its path.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "\"-Wl,-rpath-link,${COLORNET_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}\"")
else()
  # Multiarch packages (libpng-dev:arm64 ...) install beside the native ones.
  list(APPEND CMAKE_FIND_ROOT_PATH /)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and test discovery run the target's programs under qemu-user, which
# finds the sysroot's libraries before the toolchain's. (The tests run the
# tool itself through a launcher that brings copies of them: see
# tests/CMakeLists.txt.)
set(CMAKE_CROSSCOMPILING_EMULATOR ${COLORNET_EMULATOR})
if(COLORNET_SYSROOT)
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E
    "LD_LIBRARY_PATH=${COLORNET_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}:${COLORNET_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
endif()
