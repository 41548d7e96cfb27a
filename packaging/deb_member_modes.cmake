# Run by cpack once it has made the .deb (CPACK_POST_BUILD_SCRIPTS). cpack writes the package's
# members (debian-binary, control.tar.gz, data.tar.gz) into its ar archive with the modes that
# the builder's umask gave their files: 100664 under umask 002. dpkg-deb always writes 100644,
# and so does this, over each member header's mode field, so that the package is the same
# whatever the umask.
set(mode "100644  ")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE ${package} size)
  set(field ${package}.mode)
  file(WRITE ${field} "${mode}")
  # After the "!<arch>\n" magic, each member: a 60-byte header (name 16, time 12, owner 6,
  # group 6, mode 8, size 10, end 2), its data, and a byte of padding after odd-sized data.
  set(at 8)
  while(at LESS size)
    file(READ ${package} header OFFSET ${at} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 length)
    string(STRIP "${length}" length)
    if(NOT length MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member header at byte ${at}")
    endif()
    string(SUBSTRING "${header}" 40 8 member_mode)
    if(NOT member_mode STREQUAL mode)
      math(EXPR seek "${at} + 40")
      execute_process(COMMAND dd of=${package} bs=1 seek=${seek} conv=notrunc status=none
                      INPUT_FILE ${field} COMMAND_ERROR_IS_FATAL ANY)
    endif()
    math(EXPR at "${at} + 60 + ${length} + ${length} % 2")
  endwhile()
  file(REMOVE ${field})
endforeach()
