# Cross build for 32-bit ARM with hardware floating point, Debian's armhf, with
# crossbuild-essential-armhf. The tests, and every program they start, run under
# qemu-user-static with the cross toolchain's libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static -L /usr/arm-linux-gnueabihf)
