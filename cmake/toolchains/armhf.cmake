# 32-bit ARM Linux, hard float (Debian armhf): g++-arm-linux-gnueabihf, qemu-arm.
set(VHSMB1C_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VHSMB1C_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
