/* The step of 32-bit code into long mode that the 32-bit entry (part/head.S) and the return from a 32-bit
 * firmware call (efi/firmware_calls_64.S) share, for assembly: with PAE on and CR3 loaded, set EFER.LME and
 * load the null selector into LDTR (no local descriptor table); turning paging on next activates long mode.
 * Clobbers EAX, ECX and EDX. */
#pragma once

#include "korvu/constants.h"

.macro long_mode_enable_32
        movl $KORVU_MSR_EFER, %ecx
        rdmsr
        btsl $KORVU_EFER_LONG_MODE_ENABLE_BIT, %eax
        wrmsr
        xorl %eax, %eax
        lldt %ax
.endm
