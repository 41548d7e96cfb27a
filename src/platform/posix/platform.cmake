# The POSIX wing (Linux on every architecture): the terminal through termios and /dev/tty, pauses
# with nanosleep, the image opened without blocking on a FIFO, the standard descriptors, and the
# hidraw backend's words for a device it found but could not open.
set(platform_dir ${CMAKE_CURRENT_LIST_DIR})
set(platform_pause_sources ${platform_dir}/pause_posix.cpp)
set(platform_files_sources ${platform_dir}/files_posix.cpp)
set(platform_console_sources ${platform_dir}/console_posix.cpp)
set(platform_flasher_sources ${platform_dir}/image_open_posix.cpp
                             ${platform_dir}/hid_refusal_posix.cpp)
set(platform_program_sources ${platform_dir}/entry_posix.cpp)
set(platform_program_link_options "")
