# The Windows build (scripts/build-windows, with cmake/mingw-w64-x86_64.cmake).

# A buffer overrun on the stack ends the program instead of running what it wrote. The check's
# runtime (libssp) is linked in statically like the other runtimes.
add_compile_options(-fstack-protector-strong)
add_link_options(-fstack-protector-strong)
# The same bytes from any folder at any time: the build's folders are mapped away from what the
# compiler writes (assertions' file names), and the executables' headers get no link time.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
add_link_options(-Wl,--no-insert-timestamp)

# hidapi: Debian packages it for Linux only, so a cross build compiles hidapi's Windows backend
# from the sources of the same version the Linux build links: Debian's own hidapi source package,
# which scripts/setup unpacks into a cache folder outside this tree. ROMWRITE_HIDAPI_DIR names
# another source folder (on Windows: a hidapi release's sources). The backend loads hid.dll and
# cfgmgr32.dll when it starts and needs no import libraries.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(user_cache "$ENV{XDG_CACHE_HOME}")
else()
  set(user_cache "$ENV{HOME}/.cache")
endif()
set(ROMWRITE_HIDAPI_DIR "${user_cache}/romwrite/hidapi-src/hidapi" CACHE PATH
  "hidapi's source folder: hidapi/hidapi.h and the Windows backend in windows/")
if(NOT EXISTS "${ROMWRITE_HIDAPI_DIR}/windows/hid.c")
  message(FATAL_ERROR "hidapi's Windows backend not found in ${ROMWRITE_HIDAPI_DIR}: run "
                      "scripts/setup, or set ROMWRITE_HIDAPI_DIR to a folder holding "
                      "hidapi/hidapi.h and windows/hid.c")
endif()

target_include_directories(hidapi_header INTERFACE ${ROMWRITE_HIDAPI_DIR}/hidapi)
# Linked statically into the program, which exports nothing. Releases since 0.14 leave their
# export macro alone when HID_API_NO_EXPORT_DEFINE is set; Debian's 0.13 header always defines it
# as __declspec(dllexport), and the linker would then give romwrite.exe (and romwrite-virtual.exe,
# whose backend defines the same functions) an export table of hidapi's functions. Wherever the
# header is read, that attribute is turned into a harmless one.
target_compile_definitions(hidapi_header INTERFACE HID_API_NO_EXPORT_DEFINE dllexport=unused)

# The version resource and manifest of each executable.
enable_language(RC)

# Later releases than Debian's add the report descriptor's reconstruction in a file of its own.
set(hidapi_windows_sources ${ROMWRITE_HIDAPI_DIR}/windows/hid.c)
if(EXISTS ${ROMWRITE_HIDAPI_DIR}/windows/hidapi_descriptor_reconstruct.c)
  list(APPEND hidapi_windows_sources ${ROMWRITE_HIDAPI_DIR}/windows/hidapi_descriptor_reconstruct.c)
endif()
add_library(hidapi_windows STATIC ${hidapi_windows_sources})
target_include_directories(hidapi_windows PRIVATE ${ROMWRITE_HIDAPI_DIR}/windows)
target_link_libraries(hidapi_windows PUBLIC hidapi_header)
# Someone else's code, built as released: its warnings are not ours to fix.
target_compile_options(hidapi_windows PRIVATE -w)
target_link_libraries(hidapi_backend INTERFACE hidapi_windows)

# Executables that need no DLL beyond Windows' own: the C and C++ runtimes linked in. Symbols
# are left out when linking, so that the program in the zip is the very file the tests ran.
add_link_options(-static -static-libgcc -static-libstdc++ -s)
