# Compiler modes of the project, set up once here. Every target picks exactly one of them.
#
#   host      tools and unit tests (optionally with ASan + UBSan)
#   image64   the protected-mode part: extractor and EFI stub, one position-independent link
#   code32    32-bit protected-mode code: the CPU check, the tests' multiboot loader
#   real16    the 16-bit real-mode setup
#   kernel64  the test kernel, a freestanding ELF64 at 0x1000000

set(KORVU_WARNINGS -Wall -Wextra -Werror)

# Freestanding code sees only the compiler's own headers (stdint.h, stddef.h, stdarg.h, limits.h).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE KORVU_COMPILER_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

# Flags shared by every freestanding mode: no run-time library, exceptions, RTTI or static constructors.
set(KORVU_FREESTANDING_CXX
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
    -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables -fcf-protection=none
    -fno-builtin -ffunction-sections -fdata-sections -nostdinc++)
# Common to C, C++ and assembly of every freestanding mode. Loops are never turned into calls of
# memcpy/memset, so the run-time's own byte routines cannot recurse.
set(KORVU_FREESTANDING_ALL -nostdinc -isystem ${KORVU_COMPILER_INCLUDE} -fno-tree-loop-distribute-patterns)

function(korvu_mode_host target)
    target_compile_features(${target} PRIVATE cxx_std_20)
    target_compile_options(${target} PRIVATE ${KORVU_WARNINGS})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

function(korvu_mode_host_sanitized target)
    korvu_mode_host(${target})
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all
                                             -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
endfunction()

set(KORVU_IMAGE64_FLAGS
    -m64 -fPIE -fvisibility=hidden -mno-red-zone -mno-sse -mno-sse2 -mno-mmx -mno-avx -mno-80387
    -mgeneral-regs-only -O2 -fno-jump-tables -DKORVU_IMAGE=1)

function(korvu_mode_image64 target)
    target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:-std=c++20 ${KORVU_FREESTANDING_CXX} ${KORVU_WARNINGS}>
        $<$<COMPILE_LANGUAGE:C>:-std=gnu11 -ffreestanding -fno-stack-protector -fno-asynchronous-unwind-tables
                                -fno-unwind-tables -fcf-protection=none -ffunction-sections -fdata-sections>
        ${KORVU_IMAGE64_FLAGS} ${KORVU_FREESTANDING_ALL})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

function(korvu_mode_code32 target)
    target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:-std=c++20 ${KORVU_FREESTANDING_CXX} ${KORVU_WARNINGS}>
        -m32 -march=i686 -fno-pic -fno-pie -mno-sse -mno-mmx -mno-80387 -mgeneral-regs-only -Os -fno-jump-tables
        -DKORVU_IMAGE=1 ${KORVU_FREESTANDING_ALL})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

function(korvu_mode_real16 target)
    target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:-std=c++20 ${KORVU_FREESTANDING_CXX} ${KORVU_WARNINGS}>
        -m16 -march=i386 -fno-pic -fno-pie -mno-sse -mno-mmx -mno-80387 -mgeneral-regs-only -Os -fno-jump-tables
        -DKORVU_IMAGE=1 -DKORVU_REAL16=1 ${KORVU_FREESTANDING_ALL})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

function(korvu_mode_kernel64 target)
    target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:-std=c++20 ${KORVU_FREESTANDING_CXX} ${KORVU_WARNINGS}>
        -m64 -fno-pic -fno-pie -mcmodel=small -mno-red-zone -mno-sse -mno-mmx -mno-80387 -mgeneral-regs-only
        -O2 -fno-jump-tables -DKORVU_IMAGE=1 ${KORVU_FREESTANDING_ALL})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# A freestanding link with a linker script: no start files, no libraries, nothing dynamic.
function(korvu_freestanding_link target script emulation)
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX LINK_DEPENDS ${script})
    target_link_options(${target} PRIVATE
        -nostdlib -nostartfiles -static -no-pie -Wl,-m,${emulation} -Wl,--no-dynamic-linker
        -Wl,-T,${script} -Wl,--gc-sections -Wl,--build-id=none -Wl,-z,noexecstack -Wl,-z,norelro
        -Wl,--no-warn-rwx-segments)
endfunction()
