# 32-bit x86 with Debian's cross compiler and libpng-dev:i386; runs under qemu-user.
set(COLORNET_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# A CPU without AVX2, so the program takes its portable kernels in 32-bit
# code. The features qemu cannot emulate are switched off by name: otherwise
# it prints a warning on stderr that tests comparing stderr would see.
set(COLORNET_EMULATOR qemu-i386 -cpu Nehalem,-lm,-syscall)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
