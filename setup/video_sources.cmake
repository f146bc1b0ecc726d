# The video drivers and the mode menu of the setup (the mode selection itself is video_mode.cpp), appended
# to the setup's C++ sources.
set(KORVU_SETUP_VIDEO_SOURCES video_bios.cpp video_drivers.cpp video_menu.cpp video_vesa.cpp video_vga.cpp)
list(APPEND KORVU_SETUP_SOURCES ${KORVU_SETUP_VIDEO_SOURCES})
