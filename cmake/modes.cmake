# Compiler modes and stage targets of the project, set up once here. Every target is made by
# korvu_stage() with exactly one mode:
#
#   host            tools and host tests
#   host_sanitized  host tests with ASan + UBSan
#   image64         the protected-mode part: extractor and EFI stub, one position-independent link
#   code32          32-bit protected-mode code: the CPU check, the tests' multiboot loader
#   real16          the 16-bit real-mode setup
#   kernel64        the test kernel, a freestanding ELF64 at 0x1000000
#
# and with an include view: a directory of links to the only folders its sources may include from
# ("image/...", "runtime/...", ...). The project root is on no target's include path, so a stage that
# includes another stage's header fails to compile.

include(${CMAKE_CURRENT_LIST_DIR}/include_view.cmake)

set(KORVU_WARNINGS -Wall -Wextra -Werror)
# The generated constants: korvu/constants.h for assembly and linker scripts, korvu_constants.py for tests.
set(KORVU_GENERATED_INCLUDE ${CMAKE_BINARY_DIR}/generated)

# The build type and the user's CMAKE_<LANG>_FLAGS apply to host code only: the image's code is the same
# in every build type. They are moved here from CMake's global flags into the host modes.
set(KORVU_HOST_FLAGS)
foreach(lang C CXX ASM)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
    separate_arguments(flags UNIX_COMMAND "${CMAKE_${lang}_FLAGS} ${CMAKE_${lang}_FLAGS_${build_type}}")
    list(APPEND KORVU_HOST_FLAGS $<$<COMPILE_LANGUAGE:${lang}>:${flags}>)
    set(CMAKE_${lang}_FLAGS "")
    foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
        set(CMAKE_${lang}_FLAGS_${config} "")
    endforeach()
endforeach()

# Freestanding code sees only the compiler's own headers (stdint.h, stddef.h, stdarg.h, limits.h).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE KORVU_COMPILER_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

# Every freestanding mode: no run-time library, exceptions, RTTI, static constructors or unwind tables.
# Loops are never turned into calls of memcpy/memset, so the run-time's own byte routines cannot recurse.
# KORVU_FREESTANDING=1 tells the platform seams (platform/) to reach the machine itself rather than the
# host tests' fakes.
set(KORVU_FREESTANDING_FLAGS
    $<$<COMPILE_LANGUAGE:CXX>:-std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
                              -nostdinc++ -fno-builtin ${KORVU_WARNINGS}>
    $<$<COMPILE_LANGUAGE:C>:-std=gnu11>
    -ffreestanding -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables -fcf-protection=none
    -ffunction-sections -fdata-sections -fno-jump-tables -mno-sse -mno-mmx -mno-80387
    -mgeneral-regs-only -nostdinc -isystem ${KORVU_COMPILER_INCLUDE} -fno-tree-loop-distribute-patterns
    -g -DKORVU_FREESTANDING=1)

set(KORVU_MODE_image64 -m64 -fPIE -fvisibility=hidden -mno-red-zone -mno-sse2 -mno-avx -O2)
set(KORVU_MODE_code32 -m32 -march=i686 -fno-pic -fno-pie -Os)
# The setup must fit its sectors: arguments in registers (routines called from assembly are declared with
# stack arguments, platform/real_mode.h), a 4-byte stack alignment, no frame pointer, small functions left
# out of line, and gcc's smallest code: -Oz, data aligned only as the ABI needs it, and without the loop
# header copies, the extra peephole passes and the shrink-wrapped prologues that -Oz still makes, which
# each cost bytes here (the setup has its sectors' room for all it does only so).
set(KORVU_MODE_real16 -m16 -march=i386 -fno-pic -fno-pie -Oz -malign-data=abi -fno-tree-ch
                      -fno-expensive-optimizations -fno-shrink-wrap -mregparm=3 -mpreferred-stack-boundary=2
                      -fomit-frame-pointer -fno-inline-small-functions -DKORVU_REAL16=1)
set(KORVU_MODE_kernel64 -m64 -fno-pic -fno-pie -mcmodel=small -mno-red-zone -O2)

function(korvu_apply_mode target mode)
    if(mode STREQUAL host OR mode STREQUAL host_sanitized)
        target_compile_features(${target} PRIVATE cxx_std_20)
        target_compile_options(${target} PRIVATE ${KORVU_HOST_FLAGS} ${KORVU_WARNINGS})
        if(mode STREQUAL host_sanitized)
            target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all
                                                     -fno-omit-frame-pointer)
            target_link_options(${target} PRIVATE -fsanitize=address,undefined)
        endif()
    elseif(DEFINED KORVU_MODE_${mode})
        target_compile_options(${target} PRIVATE ${KORVU_FREESTANDING_FLAGS} ${KORVU_MODE_${mode}})
    else()
        message(FATAL_ERROR "${target}: unknown compiler mode '${mode}'")
    endif()
endfunction()

# korvu_stage(TARGET KIND MODE mode [SOURCES ...] [USES folder ...] [LINK target ...] [BOOTSTRAP])
#   KIND: OBJECT, STATIC or EXECUTABLE. USES names the project folders the sources may include from
#   ("image" is always there); a folder may be a path such as tests/fakes.
function(korvu_stage target kind)
    cmake_parse_arguments(PARSE_ARGV 2 arg "BOOTSTRAP" "MODE" "SOURCES;USES;LINK")
    if(kind STREQUAL EXECUTABLE)
        add_executable(${target} ${arg_SOURCES})
    else()
        add_library(${target} ${kind} ${arg_SOURCES})
    endif()
    korvu_apply_mode(${target} ${arg_MODE})

    korvu_include_view(${target} view ${arg_USES})
    target_include_directories(${target} PRIVATE ${view})
    if(NOT arg_BOOTSTRAP)  # BOOTSTRAP: the generator of the constants itself
        target_include_directories(${target} PRIVATE ${KORVU_GENERATED_INCLUDE})
        add_dependencies(${target} korvu_generated_constants)
    endif()
    if(arg_LINK)
        target_link_libraries(${target} PRIVATE ${arg_LINK})
    endif()
endfunction()

# korvu_exported_constants(FOLDER [USES folder ...]): FOLDER/exported_constants.cpp, the rows that FOLDER
# exports to assembly, linker scripts and tests, compiled for the build host with FOLDER's include view and
# linked into the constants generator (tools/), which gathers the rows of every folder that calls this.
function(korvu_exported_constants folder)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES")
    korvu_stage(korvu_exported_constants_${folder} OBJECT MODE host
                SOURCES ${PROJECT_SOURCE_DIR}/${folder}/exported_constants.cpp USES ${folder} ${arg_USES} BOOTSTRAP)
    target_sources(korvu_generate_constants PRIVATE $<TARGET_OBJECTS:korvu_exported_constants_${folder}>)
endfunction()

# A freestanding link with a linker script: no start files, no libraries, nothing dynamic. The script is
# run through the preprocessor with the generated constants (SCRIPT.in -> SCRIPT in the binary dir).
function(korvu_freestanding_link target script emulation)
    get_filename_component(name ${script} NAME)
    set(linked_script ${CMAKE_CURRENT_BINARY_DIR}/${target}-${name})
    add_custom_command(OUTPUT ${linked_script}
        COMMAND ${CMAKE_CXX_COMPILER} -E -P -x c -undef -D__ASSEMBLER__ -D__LINKER__
                -I ${KORVU_GENERATED_INCLUDE} -I ${PROJECT_SOURCE_DIR} ${script} -o ${linked_script}
        DEPENDS ${script} korvu_generated_constants ${KORVU_GENERATED_INCLUDE}/korvu/constants.h
        COMMENT "Preprocessing the linker script ${name}" VERBATIM)
    add_custom_target(${target}_script DEPENDS ${linked_script})
    add_dependencies(${target} ${target}_script)
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX LINK_DEPENDS ${linked_script})
    target_link_options(${target} PRIVATE
        -nostdlib -nostartfiles -static -no-pie -Wl,-m,${emulation} -Wl,--no-dynamic-linker
        -Wl,-T,${linked_script} -Wl,--gc-sections -Wl,--build-id=none -Wl,-z,noexecstack -Wl,-z,norelro
        -Wl,--no-warn-rwx-segments)
endfunction()
