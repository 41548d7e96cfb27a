# Run by cpack once the zip is made (CPACK_POST_BUILD_SCRIPTS, after zip_in_order.cmake): the
# Windows Installer package of the same files, beside the zip and named like it,
# romwrite-VERSION-windows-x64.msi. wixl (Debian's msitools) makes it from romwrite.wxs.in;
# msibuild then adds what wixl has no element for: the install folder on the system PATH.
#
# The same commit gives the same package. The files come out of the zip with its times (the
# source's date, see source_date.cmake), which the cabinet inside keeps; wixl stamps the package's
# summary with the time it runs, so it runs under faketime with the clock stopped at the source's
# date; and the package code, which wixl draws at random, is set to one made from the version and
# the files' contents.
# Where the tools are missing (a build on Windows), there is no package and cpack says why.
foreach(tool wixl msibuild faketime)
  find_program(ROMWRITE_${tool} ${tool})
  if(NOT ROMWRITE_${tool})
    message(WARNING "${tool} not found (scripts/setup installs it): no Windows Installer package")
    return()
  endif()
endforeach()

# Never to change: the product's identity to Windows Installer, whatever its version.
set(upgrade_code 7D3B9E52-4C1A-4F0E-9A26-5B8E1C0D7F43)
set(publisher "the romwrite authors")
set(files romwrite.exe README.txt LICENSE.txt LICENSE-hidapi.txt)

# The zip is still in cpack's work folder; the package goes where cpack then puts the zip.
if(CPACK_OUTPUT_FILE_PREFIX)
  set(output_dir ${CPACK_OUTPUT_FILE_PREFIX})
else()
  set(output_dir ${CPACK_PACKAGE_DIRECTORY})
endif()
foreach(zip IN LISTS CPACK_PACKAGE_FILES)
  if(NOT zip MATCHES "\\.zip$")
    continue()
  endif()
  get_filename_component(name ${zip} NAME_WLE)
  set(msi ${output_dir}/${name}.msi)
  set(work ${zip}.msi-work)
  file(REMOVE_RECURSE ${work} ${msi})
  file(MAKE_DIRECTORY ${work})
  # The zip's times are UTC (zip_in_order.cmake), and so are the cabinet's, whatever the
  # builder's time zone.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${CMAKE_COMMAND} -E tar xf ${zip}
                  WORKING_DIRECTORY ${work} COMMAND_ERROR_IS_FATAL ANY)
  set(top ${work}/${CPACK_PACKAGE_FILE_NAME})

  set(contents "romwrite ${CPACK_PACKAGE_VERSION}")
  foreach(file IN LISTS files)
    if(NOT EXISTS ${top}/${file})
      message(FATAL_ERROR "${zip} holds no ${file}: the installer's files are the zip's")
    endif()
    file(SHA256 ${top}/${file} hash)
    string(APPEND contents " ${file}=${hash}")
  endforeach()
  set(ROMWRITE_MSI_UPGRADE_CODE ${upgrade_code})
  string(UUID ROMWRITE_MSI_PRODUCT_CODE NAMESPACE ${upgrade_code}
         NAME "romwrite ${CPACK_PACKAGE_VERSION}" TYPE SHA1 UPPER)
  string(UUID package_code NAMESPACE ${upgrade_code} NAME "${contents}" TYPE SHA1 UPPER)
  set(ROMWRITE_MSI_VERSION ${CPACK_PACKAGE_VERSION})
  set(ROMWRITE_MSI_PUBLISHER ${publisher})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/romwrite.wxs.in ${top}/romwrite.wxs @ONLY)

  # string(TIMESTAMP) gives SOURCE_DATE_EPOCH's time when it is set, as cpack's run has it.
  string(TIMESTAMP source_date "%Y-%m-%d %H:%M:%S" UTC)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
                          ${ROMWRITE_faketime} -f ${source_date}
                          ${ROMWRITE_wixl} --arch x64 -o ${msi} romwrite.wxs
                  WORKING_DIRECTORY ${top} COMMAND_ERROR_IS_FATAL ANY)
  # The folder on the system PATH while the program is installed: put before what is there
  # ([~]), and that part alone taken away again when it is removed (-); * is the system's
  # variable, not the user's. First rather than last: wine takes a last element away without the
  # separator before it, and the empty element that a later install then leaves behind ends its
  # console's search. The folder holds romwrite.exe and texts alone: first, it hides nothing. The
  # two actions are in the sequence every installer uses.
  execute_process(COMMAND ${ROMWRITE_msibuild} ${msi}
    -q "CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)"
       "INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('Path', '=-*PATH', '[INSTALLDIR];[~]', 'Program')"
       "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)"
       "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)"
    COMMAND_ERROR_IS_FATAL ANY)
  # The summary again, with the package code. msibuild's -s takes one word more than it uses:
  # it comes last, alone.
  execute_process(COMMAND ${ROMWRITE_msibuild} ${msi}
                          -s romwrite "${publisher}" "x64;1033" "{${package_code}}"
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${work})
  message(STATUS "Windows Installer package: ${msi}")
endforeach()
