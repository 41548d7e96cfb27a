# The program's version and its licence, each read from the one place that holds it: the version
# from project(VERSION), the licence's name, holder and terms from LICENSE. They go into the
# header romwrite_version.h (the target romwrite_version), which the program, its Windows
# resources and the tests include, and into the variables ROMWRITE_LICENCE_NAME,
# ROMWRITE_LICENCE_HOLDER and ROMWRITE_LICENCE_TERMS for the packages.
set(licence_file ${PROJECT_SOURCE_DIR}/LICENSE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${licence_file})
file(READ ${licence_file} licence)
if(NOT licence MATCHES "^([^\n]+)\n")
  message(FATAL_ERROR "${licence_file}: no licence name on its first line")
endif()
set(ROMWRITE_LICENCE_NAME ${CMAKE_MATCH_1})
if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]+)")
  message(FATAL_ERROR "${licence_file}: no \"Copyright (c) ...\" line")
endif()
set(ROMWRITE_LICENCE_HOLDER ${CMAKE_MATCH_1})
string(FIND "${licence}" "Permission is hereby granted" terms_start)
if(terms_start LESS 0)
  message(FATAL_ERROR "${licence_file}: not the MIT licence's terms")
endif()
string(SUBSTRING "${licence}" ${terms_start} -1 ROMWRITE_LICENCE_TERMS)
string(STRIP "${ROMWRITE_LICENCE_TERMS}" ROMWRITE_LICENCE_TERMS)

set(ROMWRITE_VERSION_NUMBERS "")
foreach(part MAJOR MINOR PATCH TWEAK)
  if("${PROJECT_VERSION_${part}}" STREQUAL "")
    list(APPEND ROMWRITE_VERSION_NUMBERS 0)
  else()
    list(APPEND ROMWRITE_VERSION_NUMBERS ${PROJECT_VERSION_${part}})
  endif()
endforeach()
list(JOIN ROMWRITE_VERSION_NUMBERS ", " ROMWRITE_VERSION_NUMBERS)

set(version_dir ${PROJECT_BINARY_DIR}/identity)
configure_file(${PROJECT_SOURCE_DIR}/src/identity/romwrite_version.h.in
               ${version_dir}/romwrite_version.h @ONLY)
add_library(romwrite_version INTERFACE)
target_include_directories(romwrite_version INTERFACE ${version_dir})
