// The constants of the extractor's records that assembly and the Python tests use.
#include "extractor/globals.h"
#include "image/exported_constants.h"

namespace {

KORVU_EXPORTED_CONSTANTS(extractor) = {
    {"GLOBAL_ADDRESS_TABLE_ENTRIES", sizeof(global_address_table_entries) / sizeof(u64)},
};

}  // namespace
