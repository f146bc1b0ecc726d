# korvu_efi_application(TARGET FILE stem SOURCE src VIEW dir DESCRIPTION text [INCLUDES dir ...]
#                       [DEFINES def ...] [DEPENDS file ...]):
# one EFI application per firmware width from one C++ source, built by clang and lld-link (the image's own
# compilers make no PE files): stem-x64.efi (PE32+) and stem-ia32.efi (PE32) in the current binary
# directory, made by TARGET (built by default); their paths go into TARGET_x64 and TARGET_ia32 in the
# caller's scope. For the tests' EFI programs; the caller has found KORVU_CLANG and KORVU_LLD_LINK.
function(korvu_efi_application target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "FILE;SOURCE;VIEW;DESCRIPTION" "INCLUDES;DEFINES;DEPENDS")
    set(flags -std=c++20 -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-threadsafe-statics
              -fno-stack-protector -fshort-wchar -mno-stack-arg-probe -mno-red-zone -mgeneral-regs-only -O2
              -Wall -Wextra -Werror -I ${arg_VIEW})
    foreach(dir IN LISTS arg_INCLUDES)
        list(APPEND flags -I ${dir})
    endforeach()
    foreach(definition IN LISTS arg_DEFINES)
        list(APPEND flags -D${definition})
    endforeach()
    set(outputs)
    foreach(arch x64 ia32)
        if(arch STREQUAL x64)
            set(triple x86_64-unknown-windows)
            set(machine x64)
        else()
            set(triple i686-unknown-windows)
            set(machine x86)
        endif()
        set(object ${CMAKE_CURRENT_BINARY_DIR}/${arg_FILE}-${arch}.obj)
        set(application ${CMAKE_CURRENT_BINARY_DIR}/${arg_FILE}-${arch}.efi)
        add_custom_command(
            OUTPUT ${object}
            COMMAND ${KORVU_CLANG} -target ${triple} ${flags} -MD -MF ${object}.d -c ${arg_SOURCE} -o ${object}
            DEPENDS ${arg_SOURCE} ${arg_DEPENDS}
            DEPFILE ${object}.d
            COMMENT "Compiling ${arg_DESCRIPTION} for ${arch} firmware" VERBATIM)
        add_custom_command(
            OUTPUT ${application}
            COMMAND ${KORVU_LLD_LINK} /nologo /subsystem:efi_application /entry:efi_main /nodefaultlib
                    /machine:${machine} /out:${application} ${object}
            DEPENDS ${object}
            COMMENT "Linking ${arg_DESCRIPTION} for ${arch} firmware" VERBATIM)
        list(APPEND outputs ${application})
        set(${target}_${arch} ${application} PARENT_SCOPE)
    endforeach()
    add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
