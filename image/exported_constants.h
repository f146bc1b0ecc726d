// The constants that assembly, linker scripts and the Python tests share with the C++ records, as rows of
// a name (KORVU_<name> in the generated korvu/constants.h and korvu_constants.py) and a value taken from a
// record or a constexpr constant, so that each value has one source. Every folder that exports constants
// keeps its rows beside its records, in <folder>/exported_constants.cpp: one table there, declared with
// KORVU_EXPORTED_CONSTANTS. Only the build host's constants generator compiles these files, each with its
// folder's include view, and gathers the tables of all of them from the one section they are placed in.
//
// Names: the offsets of a record's fields carry one prefix per record, HEADER_<FIELD> for
// boot_protocol_header (the offset in the file, which is also the offset in boot_parameter_block: the
// header lies at 0x1f1 in both), BLOCK_<FIELD> for the fields of boot_parameter_block outside the header,
// EFI_RECORD_<FIELD> for efi_service_record and BIOS_REGISTERS_<FIELD> for bios_register_block, and
// <PREFIX>_SIZE is the record's size. Every other row is named after its C++ constant, in capitals, the
// offsets in the part and in the setup segment without their "_offset". A name stands once.
#pragma once

struct exported_constant {
    const char* name;
    unsigned long long value;
};

// The table of a folder: KORVU_EXPORTED_CONSTANTS(folder) = {{"NAME", value}, ...};
// Its alignment is the row's, so that the tables of the folders follow each other without a gap.
#define KORVU_EXPORTED_CONSTANTS(folder)                                                        \
    [[gnu::used, gnu::section("korvu_exported_constants"), gnu::aligned(alignof(exported_constant))]] \
    const exported_constant folder##_exported_constants[]
