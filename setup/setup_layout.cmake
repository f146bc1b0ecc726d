# cmake -DNM=nm -DELF=korvu-setup.elf -DOUTPUT=korvu/setup_layout.h -P setup_layout.cmake
# Writes the offsets that the setup's link chose and host code needs (the setup's host tests place the
# fakes of its linker-script symbols there) as a header; an unchanged header is left untouched.
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
if(NOT symbols MATCHES "(^|\n)([0-9a-f]+) [A-Za-z] setup_data_end\n")
    message(FATAL_ERROR "${ELF}: no symbol setup_data_end")
endif()
get_filename_component(elf_name ${ELF} NAME)
set(text "// Generated from ${elf_name} by setup/setup_layout.cmake: offsets of the setup's link.\n#pragma once\n\n")
string(APPEND text "// The end of the setup's zeroed data (setup_data_end).\n#define KORVU_SETUP_DATA_END 0x${CMAKE_MATCH_2}\n")
file(WRITE ${OUTPUT}.new "${text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
