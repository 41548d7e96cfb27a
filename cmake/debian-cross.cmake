# Cross build for another Linux processor with Debian's cross compiler and the multiarch
# libraries of that architecture (hidapi, GoogleTest, Google Benchmark: apt-get install
# libhidapi-dev:ARCH ...). Included by the toolchain file of each architecture, which sets
# romwrite_triple, romwrite_processor, romwrite_deb_arch and romwrite_qemu first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${romwrite_processor})

set(CMAKE_C_COMPILER ${romwrite_triple}-gcc)
set(CMAKE_CXX_COMPILER ${romwrite_triple}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${romwrite_triple})

# Programs are the build machine's; libraries, headers and packages the target's: the cross
# compiler's own folder, then the multiarch folders of /usr (which the compiler searches too).
set(CMAKE_FIND_ROOT_PATH /usr/${romwrite_triple} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the target's libraries only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${romwrite_triple}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The tests run under the user-mode emulator, given the target's library folder, so that no
# binfmt_misc registration is needed.
find_program(ROMWRITE_QEMU ${romwrite_qemu} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ROMWRITE_QEMU} -L /usr/${romwrite_triple})

# The Debian architecture of the package (dpkg would name the build machine's).
set(ROMWRITE_DEB_ARCHITECTURE ${romwrite_deb_arch})
