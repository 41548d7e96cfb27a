# 64-bit ARM Linux (Debian arm64): g++-aarch64-linux-gnu, run under qemu-aarch64.
set(romwrite_triple aarch64-linux-gnu)
set(romwrite_processor aarch64)
set(romwrite_deb_arch arm64)
set(romwrite_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
