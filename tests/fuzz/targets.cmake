# Every fuzz target, once. korvu_fuzz_target(NAME SOURCES file ... USES folder ... LINK library ... MAX_LEN n
# RUNS n) builds fuzz_<NAME> from SOURCES (in tests/fuzz) in the clang build and registers the ctest
# fuzz_<NAME>, which runs RUNS inputs of at most MAX_LEN bytes from the seeds in corpus/<NAME>/. USES names
# the project folders the sources include from (tests/fuzz, tests/fakes and tests/support always); LINK names
# instrumented libraries of the clang build: extractor, runtime, fake_platform, zlib, mkimage, efi,
# fake_firmware, setup, fake_setup, fake_cpu.
#
# A new parser's target: a source file, a corpus/<NAME>/ directory of small real inputs, and an entry here
# (and, for a new stage, its library in clang/CMakeLists.txt with its sources handed over in CMakeLists.txt).

korvu_fuzz_target(option_lookup SOURCES option_lookup_fuzz.cpp USES extractor platform
                  LINK extractor runtime fake_platform zlib MAX_LEN 4096 RUNS 5000)
korvu_fuzz_target(serial_console SOURCES serial_console_fuzz.cpp USES extractor platform
                  LINK extractor runtime fake_platform zlib MAX_LEN 512 RUNS 10000)
korvu_fuzz_target(console SOURCES console_fuzz.cpp USES extractor platform
                  LINK extractor runtime fake_platform zlib MAX_LEN 2048 RUNS 5000)
korvu_fuzz_target(gunzip_elf SOURCES gunzip_elf_fuzz.cpp USES extractor platform
                  LINK extractor runtime fake_platform zlib MAX_LEN 65536 RUNS 5000)
korvu_fuzz_target(builder_elf SOURCES builder_elf_fuzz.cpp USES tools extractor platform
                  LINK mkimage extractor runtime fake_platform zlib MAX_LEN 32768 RUNS 10000)
korvu_fuzz_target(efi_load_options SOURCES efi_load_options_fuzz.cpp USES efi platform
                  LINK efi fake_firmware fake_platform runtime MAX_LEN 4096 RUNS 10000)
korvu_fuzz_target(efi_option_scans SOURCES efi_option_scans_fuzz.cpp USES efi platform
                  LINK efi fake_firmware fake_platform runtime MAX_LEN 2048 RUNS 10000)
korvu_fuzz_target(efi_memory_map SOURCES efi_memory_map_fuzz.cpp USES efi runtime platform
                  LINK efi fake_firmware fake_platform runtime MAX_LEN 4096 RUNS 3000)
korvu_fuzz_target(setup_format SOURCES setup_format_fuzz.cpp USES setup platform
                  LINK setup fake_setup fake_platform fake_cpu MAX_LEN 2048 RUNS 10000)
korvu_fuzz_target(setup_option_lookup SOURCES setup_option_lookup_fuzz.cpp USES setup platform
                  LINK setup fake_setup fake_platform fake_cpu MAX_LEN 4096 RUNS 5000)
korvu_fuzz_target(setup_serial_console SOURCES setup_serial_console_fuzz.cpp USES setup platform
                  LINK setup fake_setup fake_platform fake_cpu MAX_LEN 512 RUNS 10000)
korvu_fuzz_target(setup_e820 SOURCES setup_e820_fuzz.cpp USES setup platform
                  LINK setup fake_setup fake_platform fake_cpu MAX_LEN 8192 RUNS 5000)
