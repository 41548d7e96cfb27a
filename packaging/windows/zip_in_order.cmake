# Run by cpack once it has made the zip (CPACK_POST_BUILD_SCRIPTS). cpack adds the files in the
# order their folder lists them, which depends on the file system. The zip is made again with
# Info-ZIP's zip, its files in the order of their names, each with the time cpack gave it (the
# source's date, see source_date.cmake) in UTC, and without the extra fields that would carry the
# times the files were unpacked here and the builder's user and group: the same commit then
# gives the same zip. Where zip is missing (a build on Windows), cpack's own zip stays.
find_program(ROMWRITE_ZIP zip)
if(NOT ROMWRITE_ZIP)
  message(WARNING "zip not found (scripts/setup installs it): the zip's files stay in cpack's order")
  return()
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(work ${package}.files)
  file(REMOVE_RECURSE ${work} ${package}.sorted)
  file(MAKE_DIRECTORY ${work})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${package}
                  WORKING_DIRECTORY ${work} COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${work} ${work}/*)
  list(SORT files)
  # The zip keeps each file's mode, which unpacking here gave by the builder's umask.
  file(GLOB_RECURSE folders LIST_DIRECTORIES true ${work}/*)
  foreach(path IN LISTS folders)
    if(IS_DIRECTORY ${path} OR path MATCHES "\\.exe$")
      file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
      file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
                          ${ROMWRITE_ZIP} -q -X -D ${package}.sorted ${files}
                  WORKING_DIRECTORY ${work} COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME ${package}.sorted ${package})
  file(REMOVE_RECURSE ${work})
endforeach()
