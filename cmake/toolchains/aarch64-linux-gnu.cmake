# arm64 with Debian's cross compiler and libpng-dev:arm64; runs under qemu-user.
set(COLORNET_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# No -L: libc6:arm64 is installed, and its loader must go with its own libc.
set(COLORNET_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
