# Cross-building on Debian with a distribution cross compiler and the target's
# multiarch packages (libgtest-dev:ARCH, libssl-dev:ARCH, ...). The including
# toolchain file sets VHSMB1C_TRIPLET, CMAKE_SYSTEM_PROCESSOR and VHSMB1C_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VHSMB1C_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VHSMB1C_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VHSMB1C_TRIPLET})

# pkg-config (which FindOpenSSL asks first) sees only the target's files, not
# the host's libcrypto.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VHSMB1C_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (and the test discovery) run under qemu-user. With the
# multiarch C library installed, qemu must take the target's loader and
# libraries from the cross prefix: the two loaders mixed make threaded and
# forked test processes crash or spin.
find_program(VHSMB1C_QEMU_PATH ${VHSMB1C_QEMU} REQUIRED NO_CMAKE_FIND_ROOT_PATH)
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${VHSMB1C_QEMU_PATH} -L /usr/${VHSMB1C_TRIPLET} -E LD_LIBRARY_PATH=/usr/${VHSMB1C_TRIPLET}/lib)
