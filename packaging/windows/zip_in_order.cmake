# Run by cpack once it has made the zip (CPACK_POST_BUILD_SCRIPTS). cpack adds the files in the
# order their folder lists them, which depends on the file system; the zip is made again with its
# files in the order of their names and the source's date as their time (string(TIMESTAMP) takes
# SOURCE_DATE_EPOCH, which source_date.cmake set), so that the same commit gives the same zip.
string(TIMESTAMP source_date "%Y-%m-%d %H:%M:%S UTC" UTC)
foreach(zip IN LISTS CPACK_PACKAGE_FILES)
  set(work ${zip}.files)
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip}
                  WORKING_DIRECTORY ${work} COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${work} ${work}/*)
  list(SORT files)
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${zip}.sorted --format=zip
                          "--mtime=${source_date}" -- ${files}
                  WORKING_DIRECTORY ${work} COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME ${zip}.sorted ${zip})
  file(REMOVE_RECURSE ${work})
endforeach()
