"""Boot-test cases of the direct roads: the multiboot test loader boots the test kernel (its self-tests)
or enters the image's protected-mode part at its 32-bit or 64-bit entry."""
import dataclasses

from boot_case import (EARLY_SERIAL, EXTRACTOR_LINES, FAIL_STATUS, KERNEL_BASICS, QUIT_STATUS, Initrd,
                       copy_data_area, cpu_check_eflags, extractor_halt, globals_rebased, harness, image_case,
                       negative, refused, selftest, unfit_cpu)

SELFTEST_INITRD = Initrd(size=5000, seed=7)
# A free low-memory range for the loader's sentinel fill in the self-tests.
SELFTEST_SENTINEL = "0x30000-0x32000"


CASES = [
    # Everything the loader can describe, checked by the kernel.
    selftest("elf64", loader="block=0x90000 screen=80x25 flags=0x02",
             cmdline="console=ttyS0 kt.block=0x90000 kt.output=0x1000000 kt.screen=80x25 kt.startup_flags_bit1=1 "
                     "kt.startup_flags_bit0=0 kt.interrupts=off kt.memory_ranges=1 "
                     "kt.initrd_size={initrd_size} kt.initrd_crc32={initrd_crc32}",
             initrd=SELFTEST_INITRD,
             expect_any=KERNEL_BASICS + ("KT: block 0x00090000 ok", "KT: output 0x01000000 ok", "KT: screen 80x25 ok",
                                         "KT: startup_flags_bit1 1 ok", "KT: startup_flags_bit0 0 ok",
                                         "KT: interrupts off ok", "re:KT: memory_ranges [0-9]+ ok",
                                         "KT: initrd_size {initrd_size} ok", "KT: initrd_crc32 {initrd_crc32} ok")),
    # The kernel runs at any output address without relocation, also above 2 GiB.
    selftest("elf64_output_1400000", loader="output=0x1400000", cmdline="kt.output=0x1400000 kt.block=0x90000",
             expect_any=KERNEL_BASICS + ("KT: output 0x01400000 ok",)),
    selftest("elf64_output_90000000", loader="output=0x90000000 block=0x8fff0000",
             cmdline="kt.output=0x90000000 kt.block=0x8fff0000 kt.memory_ranges=1", qemu_args=("-m", "3G"),
             expect_any=KERNEL_BASICS + ("KT: output 0x90000000 ok", "KT: block 0x8fff0000 ok")),
    selftest("elf64_no_cmdline", cmdline=None, echo=False, expect_any=KERNEL_BASICS + ("KT: cmdline none",)),
    # A halting guest: the harness waits for the verdict, reads the screen (SeaBIOS's banner) and quits.
    selftest("elf64_halt_screen", cmdline="kt.exit=halt", wait_for="KT: PASS", status=QUIT_STATUS,
             screen_expect=("re:SeaBIOS .*",)),
    # Each expectation of the kernel fails when it is wrong.
    negative("elf64_wrong_block", "kt.block=0x91000", "KT: block 0x00090000 FAIL expected 0x00091000"),
    negative("elf64_wrong_output", "kt.output=0x1400000", "KT: output 0x01000000 FAIL expected 0x01400000"),
    negative("elf64_wrong_screen", "kt.screen=80x50", "KT: screen 80x25 FAIL expected 80x50", loader="screen=80x25"),
    negative("elf64_wrong_startup_flag", "kt.startup_flags_bit1=1", "KT: startup_flags_bit1 0 FAIL expected 1"),
    negative("elf64_wrong_interrupts", "kt.interrupts=on", "KT: interrupts off FAIL expected on"),
    negative("elf64_wrong_memory_ranges", "kt.memory_ranges=129",
             "re:KT: memory_ranges [0-9]+ FAIL expected at least 129"),
    negative("elf64_wrong_firmware", "kt.firmware=EL64", 'KT: firmware "\\x00\\x00\\x00\\x00" FAIL expected "EL64"'),
    negative("elf64_no_initrd", "kt.initrd_crc32=0x12345678", "KT: initrd_crc32 FAIL no plausible initrd"),
    negative("elf64_unknown_option", "kt.blok=0x90000", 'KT: option "kt.blok=0x90000" FAIL unknown'),
    negative("elf64_malformed_option", "kt.block=0x9z", 'KT: option "kt.block=0x9z" FAIL malformed'),
    negative("elf64_malformed_sentinel", "kt.sentinel=0x30004-0x31000",
             'KT: option "kt.sentinel=0x30004-0x31000" FAIL malformed'),
    # The sentinel fill survives the loader's own hand-over, and a range the loader did not fill (here
    # one word more) is reported with its first changed word.
    selftest("elf64_sentinel", loader="sentinel=" + SELFTEST_SENTINEL, cmdline="kt.sentinel=" + SELFTEST_SENTINEL,
             expect_any=KERNEL_BASICS + ("KT: sentinel 0x00030000-0x00032000 ok",)),
    negative("elf64_sentinel_changed", "kt.sentinel=0x30000-0x32008",
             "re:KT: sentinel 0x00030000-0x00032008 FAIL at 0x00032000 is 0x[0-9a-f]{16} "
             "expected 0x4b6f727653664e74, words changed 1",
             loader="sentinel=" + SELFTEST_SENTINEL),
    dataclasses.replace(
        negative("elf64_wrong_initrd", "kt.initrd_size=4999 kt.initrd_crc32=0x12345678",
                 "re:KT: initrd_crc32 0x[0-9a-f]{8} FAIL expected 0x12345678"),
        initrd=SELFTEST_INITRD, expect_any=("KT: initrd_size 5000 FAIL expected 4999",
                                            "re:KT: initrd_crc32 0x[0-9a-f]{8} FAIL expected 0x12345678")),
    # The loader refuses to load over itself, and to put a sentinel where memory is in use or not usable.
    refused("overlap", "output=0x7fc0000", "re:KL: error overlaps the loader and its modules.*"),
    refused("sentinel_on_block", "sentinel=0x90000-0x90008", "KL: error overlaps the sentinel"),
    refused("sentinel_on_segment", "sentinel=0x1002000-0x1003000", "KL: error overlaps the sentinel"),
    refused("sentinel_on_multiboot_information", "sentinel=0x9500-0x9508",  # where QEMU puts it
            "KL: error overlaps the multiboot information"),
    refused("sentinel_not_usable", "sentinel=0x9f000-0xa0000",
            "KL: error not inside one usable range of the memory map"),
    # Performance measurements (needs the korvu_testkernel_large target built; not registered).
    selftest("elf64_large", cmdline="kt.block=0x90000", payload="testkernel_large"),

    # The loader's image modes: block, header copy, run address and segments as an image entry sees them.
    harness("image32", "multiboot", "guest_image", loader="mode=image32 run=0x100000"),
    harness("image32_keepsegs", "multiboot", "guest_image", loader="mode=image32 run=0x1234000 keepsegs"),
    harness("image32_run_90000000", "multiboot", "guest_image", loader="mode=image32 run=0x90000000",
            qemu_args=("-m", "3G")),
    harness("image64", "multiboot", "guest_image", loader="mode=image64 run=0x1400000"),
    harness("image64_run_90000000", "multiboot", "guest_image", loader="mode=image64 run=0x90000000",
            qemu_args=("-m", "3G")),

    # The image's protected-mode part entered directly: output address from the run address, the
    # startup_flags bit 1 cleared, the block passed through.
    image_case("image64_run_100000", "mode=image64 run=0x100000 flags=0x02",
               "kt.block=0x90000 kt.output=0x1000000 kt.startup_flags_bit1=0"),
    image_case("image64_run_1234000", "mode=image64 run=0x1234000", "kt.block=0x90000 kt.output=0x1400000"),
    image_case("image64_run_1400000", "mode=image64 run=0x1400000", "kt.block=0x90000 kt.output=0x1400000"),
    image_case("image64_run_90000000", "mode=image64 run=0x90000000", "kt.block=0x90000 kt.output=0x90000000",
               qemu_args=("-m", "3G")),
    image_case("image32_run_100000", "mode=image32 run=0x100000 flags=0x02",
               "kt.block=0x90000 kt.output=0x1000000 kt.startup_flags_bit1=0"),
    image_case("image32_run_1234000", "mode=image32 run=0x1234000", "kt.block=0x90000 kt.output=0x1400000"),
    image_case("image32_run_1400000", "mode=image32 run=0x1400000", "kt.block=0x90000 kt.output=0x1400000"),
    image_case("image32_run_90000000", "mode=image32 run=0x90000000", "kt.block=0x90000 kt.output=0x90000000",
               qemu_args=("-m", "3G")),
    image_case("image32_keepsegs", "mode=image32 run=0x100000 keepsegs", "kt.block=0x90000 kt.startup_flags_bit6=1"),
    # The extractor's messages on the text screen the block describes.
    image_case("image64_screen", "mode=image64 run=0x100000 screen=80x25", "kt.screen=80x25 kt.exit=halt",
               wait_for="KT: PASS", status=QUIT_STATUS, screen_expect=EXTRACTOR_LINES),
    # A block that a loader filled by copying the image's first sectors raw: the extractor clears the
    # raw-copy ranges (the marker included) and keeps firmware_info; without the marker it clears nothing.
    image_case("image32_raw_copy", "mode=image32 run=0x100000 rawcopy", "kt.raw_copy_cleaned=1 kt.block=0x90000",
               expect_any=KERNEL_BASICS + ("KT: raw_copy_cleaned 1 ok", "KT: firmware {image_firmware}")),
    image_case("image64_raw_copy", "mode=image64 run=0x100000 rawcopy", "kt.raw_copy_cleaned=1",
               expect_any=KERNEL_BASICS + ("KT: raw_copy_cleaned 1 ok",)),
    image_case("image32_raw_copy_no_marker", "mode=image32 run=0x100000 rawcopy=nomarker", "kt.raw_copy_cleaned=0",
               expect_any=KERNEL_BASICS + ("KT: raw_copy_cleaned 0 ok",)),
    image_case("image32_raw_copy_no_marker_detected", "mode=image32 run=0x100000 rawcopy=nomarker",
               "kt.raw_copy_cleaned=1", expect=EXTRACTOR_LINES + ("KT: FAIL",), forbid=("KT: PASS",),
               expect_any=("re:KT: raw_copy_cleaned 0 FAIL expected 1 byte 0x[0-9a-f]{3} is 0x[0-9a-f]{2}",),
               status=FAIL_STATUS),

    # The moved copy rebases global_address_table: the four globals behind it are written in the copy,
    # not at their bare link offsets; the image whose rebasing add is a no-op shows the difference.
    globals_rebased("image32_globals_rebased", "mode=image32 run=0x100000"),
    globals_rebased("image64_globals_rebased", "mode=image64 run=0x100000"),
    globals_rebased("image32_globals_not_rebased_detected", "mode=image32 run=0x100000",
                    payload="image_globals_not_rebased", expect=EXTRACTOR_LINES + ("KT: FAIL",),
                    forbid=("KT: PASS",), status=FAIL_STATUS,
                    expect_any=("re:KT: sentinel {rebased_globals} FAIL at 0x[0-9a-f]{8} is 0x[0-9a-f]{16} "
                                "expected 0x[0-9a-f]{16}, words changed [1-4]",)),

    # moved_image_entry zeroes the copy's data area (heap, stack, globals) before decompress_kernel
    # starts; the image whose zeroing is a no-op shows the loader's fill there.
    copy_data_area("image32_copy_data_area_zeroed", "mode=image32 run=0x100000"),
    copy_data_area("image64_copy_data_area_zeroed", "mode=image64 run=0x1234000"),
    copy_data_area("image32_copy_data_area_not_zeroed_detected", "mode=image32 run=0x100000",
                   payload="image_data_area_not_zeroed", forbid=("KH: copy_data_area zero ok",),
                   line="re:KH: copy_data_area FAIL at \\+0x[0-9a-f]+ is 0x[0-9a-f]{16}, "
                        "words not zero {copy_data_area_words} of {copy_data_area_words}"),

    # The CPU check's EFLAGS contract on the part's own code: the check runs with EFLAGS clear and gives
    # the caller its EFLAGS back, when the processor is fit (AMD, Intel with its MSR 0x1a0 path) and when
    # it is not (no long mode; no SSE2, after the AMD SSE fix-up); ESI and EBP survive. Checks that keep
    # the caller's flags, or lose them, are told apart.
    cpu_check_eflags("fit_amd", "qemu64", 0),
    cpu_check_eflags("fit_intel", "qemu64,vendor=GenuineIntel,family=6,model=15", 0),
    cpu_check_eflags("unfit_no_long_mode", "qemu64,-lm", 1),
    cpu_check_eflags("unfit_no_sse2", "qemu64,-sse2", 1),
    cpu_check_eflags("kept_detected", "qemu64", 0, payload="image_cpu_check_keeps_flags", ran_with="\\1"),
    cpu_check_eflags("lost_detected", "qemu64,-lm", 1, payload="image_cpu_check_loses_flags",
                     returned_with="(?!\\1)0x[0-9a-f]{8}"),

    # A processor that cannot run the kernel: no long mode; no SSE2, which the AMD-vendored qemu64 gets
    # through the one-time SSE fix-up attempt before it fails.
    unfit_cpu("no_long_mode", "qemu64,-lm"),
    unfit_cpu("no_sse2", "qemu64,-sse2"),
    unfit_cpu("no_long_mode_run_1234000", "qemu64,-lm", run=0x1234000),
    # A fit Intel-vendored processor takes the execute-disable fix-up path (MSR 0x1a0 read) and boots.
    image_case("image32_cpu_intel", "mode=image32 run=0x100000", "kt.output=0x1000000",
               qemu_args=("-cpu", "qemu64,vendor=GenuineIntel,family=6,model=15")),
    # The extractor's failure frame, with the serial console from earlyprintk= or console=.
    extractor_halt("image32_not_elf_halt", "mode=image32 run=0x100000", EARLY_SERIAL,
                   "Kernel is not a valid ELF file"),
    extractor_halt("image64_not_elf_halt_console", "mode=image64 run=0x1400000", "console=uart,io,0x3f8",
                   "Kernel is not a valid ELF file", screen=False),
    extractor_halt("image32_not_elf_halt_console_baud", "mode=image32 run=0x100000", "console=uart8250,io,0x3f8,115200",
                   "Kernel is not a valid ELF file"),
]
