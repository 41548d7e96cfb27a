# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE): the source's date, which cpack gives
# every file in the package as its time, is the last commit's unless SOURCE_DATE_EPOCH already
# names one. The same commit then gives the same package, whenever and wherever it is built. Not
# a git checkout (a source tarball): the files keep their own times.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  find_program(ROMWRITE_GIT git)
  if(ROMWRITE_GIT)
    execute_process(COMMAND ${ROMWRITE_GIT} -C ${CPACK_ROMWRITE_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE result ERROR_QUIET)
    if(result EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
    endif()
  endif()
endif()
