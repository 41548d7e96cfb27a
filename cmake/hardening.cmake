# The compiler and linker flags the programs are built with: Debian's, as dpkg-buildflags gives
# them for Debian's own packages with every hardening feature on (a strong stack protector,
# _FORTIFY_SOURCE, format checks, relocations read-only and bound at start), asked for the
# architecture being built (DEB_HOST_ARCH in a cross build), so that they follow Debian's defaults
# as dpkg changes them. Its -ffile-prefix-map, given while reproducible builds are on, maps the
# source folder away: a build in another folder gives the same bytes. Optimisation and debug
# information stay the build type's.
#
# Not in the sanitizer or fuzz builds (_FORTIFY_SOURCE wants optimisation, and their own checks
# stand in for these), nor where dpkg-buildflags is missing (a build on another system).
include(CheckCompilerFlag)
option(ROMWRITE_HARDENING "Build with Debian's hardening flags (from dpkg-buildflags)" ON)

function(romwrite_dpkg_buildflags out kind)
  set(environment DEB_BUILD_MAINT_OPTIONS=hardening=+all)
  if(ROMWRITE_DEB_ARCHITECTURE)
    list(APPEND environment DEB_HOST_ARCH=${ROMWRITE_DEB_ARCHITECTURE})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${environment} ${DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(O.*|g)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

# What dpkg 1.22 added to hardening=+all and Debian 12 can use, for a dpkg older than that
# (Debian 12's): stack clash protection, and on arm64 branch protection, whose return-address
# signing works on a processor that has it without any marking of the program. Not x86-64's
# -fcf-protection: it works only in a program marked for it, and the linker marks none on
# Debian 12, whose start-up objects carry no such mark (docs/development.md). A newer dpkg gives
# it itself. Taken only when the compiler accepts them for this target without a word.
function(romwrite_later_hardening out have)
  set(wanted -fstack-clash-protection)
  if(ROMWRITE_DEB_ARCHITECTURE STREQUAL "arm64" OR
     (NOT ROMWRITE_DEB_ARCHITECTURE AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$"))
    list(APPEND wanted -mbranch-protection=standard)
  endif()
  set(added)
  foreach(flag IN LISTS wanted)
    string(REGEX REPLACE "=.*" "" stem "${flag}")
    if("${have}" MATCHES "(^|;)${stem}")
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "ROMWRITE_HAS${flag}" result)
    set(CMAKE_REQUIRED_FLAGS -Werror)
    check_compiler_flag(CXX ${flag} ${result})
    if(${result})
      list(APPEND added ${flag})
    endif()
  endforeach()
  set(${out} ${added} PARENT_SCOPE)
endfunction()

if(ROMWRITE_HARDENING AND NOT WIN32 AND NOT ROMWRITE_SANITIZE AND NOT ROMWRITE_FUZZ)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(DPKG_BUILDFLAGS)
    romwrite_dpkg_buildflags(hardening_cppflags CPPFLAGS)
    romwrite_dpkg_buildflags(hardening_cflags CFLAGS)
    romwrite_dpkg_buildflags(hardening_cxxflags CXXFLAGS)
    romwrite_dpkg_buildflags(hardening_ldflags LDFLAGS)
    romwrite_later_hardening(later "${hardening_cxxflags}")
    add_compile_options(${hardening_cppflags} ${later}
                        "$<$<COMPILE_LANGUAGE:C>:${hardening_cflags}>"
                        "$<$<COMPILE_LANGUAGE:CXX>:${hardening_cxxflags}>")
    # The build folder is mapped away too, whatever its name, depth and place: the compiler runs
    # in it, and the debug information names it as the compilation folder, which would otherwise
    # change the program's build ID. GCC takes the last matching map, so this one, given after
    # the source folder's, wins for a build folder inside the source folder.
    add_compile_options(-ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
    add_link_options(${hardening_ldflags} ${later})
    list(JOIN hardening_cppflags " " cppflags)
    list(JOIN hardening_cxxflags " " cxxflags)
    list(JOIN hardening_ldflags " " ldflags)
    list(JOIN later " " later_flags)
    message(STATUS "Hardening flags: ${cppflags} ${cxxflags} ${later_flags}; linker: ${ldflags}")
    # The package test holds the packaged program to them.
    set(ROMWRITE_HARDENED ON)
  else()
    message(STATUS "Hardening: no dpkg-buildflags, the compiler's defaults alone")
  endif()
endif()
