// Walking and extending the block's linked record list.
#include "efi/record_list.h"

#include "platform/physical_memory.h"

u64 efi_last_record(const boot_parameter_block* block) {
    u64 last = block->protocol_header.linked_record_list;
    // An empty list must return here, or the loop would read a record at address 0.
    if (last == 0) return 0;
    while (physical<linked_record>(last)->next_record != 0) last = physical<linked_record>(last)->next_record;
    return last;
}

// Nothing is walked here: a caller adding several records passes the one just added as last.
void efi_append_record(boot_parameter_block* block, u64 last, u64 record) {
    if (last == 0)
        block->protocol_header.linked_record_list = record;
    else
        physical<linked_record>(last)->next_record = record;
}
