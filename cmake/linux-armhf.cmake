# 32-bit ARM Linux with hardware floating point (Debian armhf): g++-arm-linux-gnueabihf, run
# under qemu-arm.
set(romwrite_triple arm-linux-gnueabihf)
set(romwrite_processor arm)
set(romwrite_deb_arch armhf)
set(romwrite_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
