# s390x (big-endian) with Debian's cross compiler; runs under qemu-user.
# Its libpng and zlib are unpacked into a folder (scripts/cross.sh does it),
# as their -dev packages cannot be installed beside the native ones.
set(COLORNET_TRIPLE s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
if(DEFINED ENV{COLORNET_S390X_SYSROOT})
  set(COLORNET_SYSROOT $ENV{COLORNET_S390X_SYSROOT})
else()
  get_filename_component(COLORNET_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../../build/cross/s390x-sysroot ABSOLUTE)
endif()
set(COLORNET_EMULATOR qemu-s390x -L /usr/s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
