# The Windows wing: the console API with UTF-16 text, Sleep, the image opened by its wide name,
# the standard handles, the Windows backend's words for a device it found but could not open,
# and the entry point that takes the command line in UTF-16, with the version resource and
# manifest every executable carries.
set(platform_dir ${CMAKE_CURRENT_LIST_DIR})
set(platform_pause_sources ${platform_dir}/pause_windows.cpp)
set(platform_files_sources ${platform_dir}/files_windows.cpp)
set(platform_console_sources ${platform_dir}/console_windows.cpp ${platform_dir}/wide_text.cpp)
set(platform_flasher_sources ${platform_dir}/image_open_windows.cpp
                             ${platform_dir}/hid_refusal_windows.cpp)
set(platform_program_sources ${platform_dir}/entry_windows.cpp ${platform_dir}/romwrite.rc)
set(platform_program_link_options -municode)
