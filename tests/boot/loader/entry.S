// Multiboot entry of the boot-test loader and its two hand-overs: 32-bit flat protected mode into an
// image's entry at offset 0, and long mode into a 64-bit entry; and the traced call of the image's CPU
// check. Called from loader.cpp.

#define MULTIBOOT_MAGIC 0x1badb002
#define MULTIBOOT_FLAGS 0x00000003	// modules page-aligned, memory information wanted
#define LOADER_STACK_SIZE 0x4000

	.section .multiboot, "a", @progbits
	.balign 4
	.long	MULTIBOOT_MAGIC
	.long	MULTIBOOT_FLAGS
	.long	-(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

	.text
	.code32
	.globl loader_start
loader_start:
	// QEMU's multiboot start: 32-bit flat protected mode, paging off, EAX = magic, EBX = information.
	cli
	cld
	movl	$loader_stack_top, %esp
	movl	%eax, %edx
	movl	$loader_bss_start, %edi
	movl	$loader_bss_end, %ecx
	subl	%edi, %ecx
	xorl	%eax, %eax
	rep stosb
	pushl	%ebx
	pushl	%edx
	call	loader_main			// [[noreturn]]
1:	hlt
	jmp	1b

// [[noreturn]] void enter_flat32(u32 entry, u32 block, const descriptor_register* gdtr, u32 data_selector)
// Loads the loader's table, CS = 0x10, the data selector into DS, ES, FS, GS and SS, ESI = block.
	.globl enter_flat32
enter_flat32:
	movl	4(%esp), %edi
	movl	8(%esp), %esi
	movl	12(%esp), %eax
	movl	16(%esp), %ecx
	lgdt	(%eax)
	ljmp	$0x10, $1f
1:	movw	%cx, %ds
	movw	%cx, %es
	movw	%cx, %fs
	movw	%cx, %gs
	movw	%cx, %ss
	jmp	*%edi

// [[noreturn]] void enter_long64(u32 entry, u32 block, const descriptor_register* gdtr, u32 level4_table)
// PAE, CR3, EFER.LME, paging; then 64-bit code at selector 0x10, data 0x18, RSI = block.
	.globl enter_long64
enter_long64:
	movl	4(%esp), %edi
	movl	8(%esp), %esi
	movl	12(%esp), %eax
	movl	16(%esp), %edx
	lgdt	(%eax)
	movl	%cr4, %eax
	orl	$0x20, %eax			// PAE
	movl	%eax, %cr4
	movl	%edx, %cr3
	movl	$0xc0000080, %ecx		// EFER
	rdmsr
	orl	$0x100, %eax			// long mode enable
	wrmsr
	movl	%cr0, %eax
	orl	$0x80000001, %eax		// paging, protection
	movl	%eax, %cr0
	ljmp	$0x10, $2f
	.code64
2:	movl	$0x18, %eax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %fs
	movw	%ax, %gs
	movw	%ax, %ss
	movl	%esi, %esi			// upper halves are undefined after the switch
	movl	%edi, %edi
	movl	%esp, %esp
	jmp	*%rdi
	.code32

// u32 cpu_check_traced(u32 function, u32 eflags, cpu_check_registers* registers)
// Calls function with EFLAGS = eflags, ESI and EBP = registers->esi and ->ebp; then stores ESI and EBP
// back and the EFLAGS found right after the return, and returns the function's EAX. cdecl: keeps EBX,
// ESI, EDI and EBP. loader.cpp's probe of the CPU check depends on cpu_check_traced_return.
	.globl cpu_check_traced, cpu_check_traced_return
cpu_check_traced:
	pushl	%ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	movl	20(%esp), %ecx			// function
	movl	28(%esp), %edx			// registers
	movl	0(%edx), %esi
	movl	4(%edx), %ebp
	pushl	24(%esp)
	popfl					// eflags, from the end of the next instruction on
	call	*%ecx
cpu_check_traced_return:
	pushfl
	pushl	$0x2
	popfl					// every flag clear again
	popl	%edx				// EFLAGS after the return
	movl	28(%esp), %ecx
	movl	%esi, 0(%ecx)
	movl	%ebp, 4(%ecx)
	movl	%edx, 8(%ecx)
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret

// Exception entries of the traced call, 32-bit interrupt gates. Debug exceptions (vector 1, a trap: the
// frame's EIP is the next instruction) go to record_debug_trap(eip, eflags of the frame) and resume;
// every other vector ends the run in unexpected_exception.
	.globl debug_trap_entry, unexpected_exception_entry
debug_trap_entry:
	pushl	%eax
	pushl	%ecx
	pushl	%edx
	cld					// the interrupted code may run with DF set; the frame keeps it
	pushl	20(%esp)			// EFLAGS
	pushl	16(%esp)			// EIP (12(%esp) before the push)
	call	record_debug_trap
	addl	$8, %esp
	popl	%edx
	popl	%ecx
	popl	%eax
	iret

unexpected_exception_entry:
	cld
	call	unexpected_exception		// [[noreturn]]

	.section .bss.loader_stack, "aw", @nobits
	.balign 16
	.skip	LOADER_STACK_SIZE
loader_stack_top:

	.section .note.GNU-stack, "", @progbits
