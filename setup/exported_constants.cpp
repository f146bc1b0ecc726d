// The constants of the setup's BIOS register image that its interrupt thunk (bios_call_16.S) uses.
#include "image/exported_constants.h"
#include "setup/bios_call.h"

namespace {

KORVU_EXPORTED_CONSTANTS(setup) = {
    {"BIOS_REGISTERS_SIZE", sizeof(bios_register_block)},
    {"BIOS_REGISTERS_DWORDS", bios_register_block_dwords},
    {"BIOS_REGISTERS_GENERAL_BYTES", bios_register_block_general_bytes},
    {"BIOS_REGISTERS_EDI", offsetof(bios_register_block, edi)},
    {"BIOS_REGISTERS_ESI", offsetof(bios_register_block, esi)},
    {"BIOS_REGISTERS_EBP", offsetof(bios_register_block, ebp)},
    {"BIOS_REGISTERS_STACK_POINTER_SLOT", offsetof(bios_register_block, stack_pointer_slot)},
    {"BIOS_REGISTERS_EBX", offsetof(bios_register_block, ebx)},
    {"BIOS_REGISTERS_EDX", offsetof(bios_register_block, edx)},
    {"BIOS_REGISTERS_ECX", offsetof(bios_register_block, ecx)},
    {"BIOS_REGISTERS_EAX", offsetof(bios_register_block, eax)},
    {"BIOS_REGISTERS_GS", offsetof(bios_register_block, gs)},
    {"BIOS_REGISTERS_FS", offsetof(bios_register_block, fs)},
    {"BIOS_REGISTERS_ES", offsetof(bios_register_block, es)},
    {"BIOS_REGISTERS_DS", offsetof(bios_register_block, ds)},
    {"BIOS_REGISTERS_EFLAGS", offsetof(bios_register_block, eflags)},
};

}  // namespace
