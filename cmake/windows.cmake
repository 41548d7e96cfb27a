# The Windows build (scripts/build-windows, with cmake/mingw-w64-x86_64.cmake).
#
# hidapi: Debian packages it for Linux only, so a cross build compiles hidapi's Windows backend
# from its sources, kept outside this tree; a build on Windows points ROMWRITE_HIDAPI_DIR at
# hidapi from its package manager instead. The backend loads hid.dll and cfgmgr32.dll when it
# starts and needs no import libraries.
set(default_hidapi_dir "")
foreach(candidate ${PROJECT_SOURCE_DIR}/../shared/third_party/hidapi-0.15.0
                  /work/shared/third_party/hidapi-0.15.0)
  if(NOT default_hidapi_dir AND EXISTS ${candidate}/windows/hid.c)
    get_filename_component(default_hidapi_dir ${candidate} ABSOLUTE)
  endif()
endforeach()
set(ROMWRITE_HIDAPI_DIR "${default_hidapi_dir}" CACHE PATH
  "hidapi's source folder: hidapi/hidapi.h and the Windows backend in windows/")
if(NOT EXISTS "${ROMWRITE_HIDAPI_DIR}/windows/hid.c")
  message(FATAL_ERROR "hidapi's Windows backend not found: set ROMWRITE_HIDAPI_DIR to a folder "
                      "holding hidapi/hidapi.h and windows/hid.c")
endif()

target_include_directories(hidapi_header INTERFACE ${ROMWRITE_HIDAPI_DIR}/hidapi)
# Linked statically into the program: nothing is exported from the executable.
target_compile_definitions(hidapi_header INTERFACE HID_API_NO_EXPORT_DEFINE)

add_library(hidapi_windows STATIC
  ${ROMWRITE_HIDAPI_DIR}/windows/hid.c
  ${ROMWRITE_HIDAPI_DIR}/windows/hidapi_descriptor_reconstruct.c)
target_include_directories(hidapi_windows PRIVATE ${ROMWRITE_HIDAPI_DIR}/windows)
target_link_libraries(hidapi_windows PUBLIC hidapi_header)
# Someone else's code, built as released: its warnings are not ours to fix.
target_compile_options(hidapi_windows PRIVATE -w)
target_link_libraries(hidapi_backend INTERFACE hidapi_windows)

# Executables that need no DLL beyond Windows' own: the C and C++ runtimes linked in. Symbols
# are left out when linking, so that the program in the zip is the very file the tests ran.
add_link_options(-static -static-libgcc -static-libstdc++ -s)
