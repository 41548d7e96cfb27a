# The device identities of src/identity/device_ids.h as a list for scripts: one "VVVV:PPPP" a
# line, upper-case hex, in the table's order (as the kernel's HID layer names a device). The
# build writes it as device_ids.txt into the build folder; scripts/run and the packaging test
# read that rather than the header. Every row of the DEVICE_IDS table must be read, so that a row
# written in another way is not silently left out.
#
# Run alone, for another header: cmake -DHEADER=ids.h -DOUT=ids.txt -P cmake/device_ids.cmake
function(romwrite_write_device_ids header out)
  file(READ "${header}" text)
  if(NOT text MATCHES "DEVICE_IDS\\[\\][ \t]*=[ \t]*{([^;]*)}[ \t]*;")
    message(FATAL_ERROR "${header}: no table DEVICE_IDS[] = {...};")
  endif()
  set(table "${CMAKE_MATCH_1}")
  string(REGEX MATCHALL "{[^}]*}" declared "${table}")
  set(hex "0[xX]([0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?)")
  set(list "")
  set(read_count 0)
  foreach(row IN LISTS declared)
    if(row MATCHES "^{[ \t]*${hex}[ \t]*,[ \t]*${hex}[ \t]*}$")
      set(pair "")
      foreach(digits IN ITEMS "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
        string(TOUPPER "000${digits}" digits)
        string(LENGTH "${digits}" length)
        math(EXPR from "${length} - 4")
        string(SUBSTRING "${digits}" ${from} 4 digits)
        list(APPEND pair "${digits}")
      endforeach()
      list(JOIN pair ":" pair)
      string(APPEND list "${pair}\n")
      math(EXPR read_count "${read_count} + 1")
    endif()
  endforeach()
  list(LENGTH declared declared_count)
  if(declared_count EQUAL 0 OR NOT read_count EQUAL declared_count)
    # Unwrapped, for the packaging test that looks for it.
    message(NOTICE "${header}: read ${read_count} of ${declared_count} identities in the DEVICE_IDS table")
    message(FATAL_ERROR "the device identities cannot be read")
  endif()
  file(CONFIGURE OUTPUT "${out}" CONTENT "${list}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  romwrite_write_device_ids("${HEADER}" "${OUT}")
endif()
