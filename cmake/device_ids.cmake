# The device identities of src/identity/device_ids.h as a list for scripts: one "VVVV:PPPP" a
# line, upper-case hex, in the table's order (as the kernel's HID layer names a device). The
# build writes it as device_ids.txt into the build folder; scripts/run and the packaging test
# read that rather than the header. Every DEVICE_ID_ constant must be read, so that an entry
# written in another way is not silently left out.
#
# Run alone, for another header: cmake -DHEADER=ids.h -DOUT=ids.txt -P cmake/device_ids.cmake
function(romwrite_write_device_ids header out)
  file(READ "${header}" text)
  string(REGEX MATCHALL "DEVICE_ID_[A-Z0-9_]+[ \t]*=" declared "${text}")
  set(hex "0[xX][0-9A-Fa-f]+")
  string(REGEX MATCHALL "DEVICE_ID_[A-Z0-9_]+[ \t]*=[ \t]*{[ \t]*${hex}[ \t]*,[ \t]*${hex}[ \t]*}"
         entries "${text}")
  set(list "")
  foreach(entry IN LISTS entries)
    string(REGEX MATCHALL "${hex}" numbers "${entry}")
    set(pair "")
    foreach(number IN LISTS numbers)
      string(SUBSTRING "${number}" 2 -1 digits)
      string(TOUPPER "${digits}" digits)
      string(LENGTH "${digits}" length)
      if(length GREATER 4)
        set(digits "too-long")
      endif()
      while(length LESS 4)
        string(PREPEND digits "0")
        math(EXPR length "${length} + 1")
      endwhile()
      list(APPEND pair "${digits}")
    endforeach()
    list(JOIN pair ":" pair)
    if(pair MATCHES "too-long")
      continue()
    endif()
    string(APPEND list "${pair}\n")
  endforeach()
  list(LENGTH declared declared_count)
  string(REGEX MATCHALL "\n" lines "${list}")
  list(LENGTH lines read_count)
  if(declared_count EQUAL 0 OR NOT read_count EQUAL declared_count)
    # Unwrapped, for the packaging test that looks for it.
    message(NOTICE "${header}: read ${read_count} of ${declared_count} identities in DEVICE_ID_ constants")
    message(FATAL_ERROR "the device identities cannot be read")
  endif()
  file(CONFIGURE OUTPUT "${out}" CONTENT "${list}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  romwrite_write_device_ids("${HEADER}" "${OUT}")
endif()
