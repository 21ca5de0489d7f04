# 32-bit ARM Linux, hard float (Debian armhf): g++-arm-linux-gnueabihf, qemu-arm.
set(VHSMB1C_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VHSMB1C_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# GCC notes every std::initializer_list passed by value that the ABI of GCC 7.1
# changed; all of this code is built with one compiler, so the note says nothing.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
