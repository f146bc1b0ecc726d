// The constants that assembly, linker scripts and the Python tests share with the C++ records, as rows of
// a name (KORVU_<name> in the generated korvu/constants.h and korvu_constants.py) and a value taken from a
// record or a constexpr constant, so that each value has one source. Every folder that exports constants
// keeps its rows beside its records, in <folder>/exported_constants.cpp: one table there, declared with
// KORVU_EXPORTED_CONSTANTS. Only the build host's constants generator compiles these files, each with its
// folder's include view, and gathers the tables of all of them from the one section they are placed in.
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
