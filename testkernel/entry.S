// Test kernel entry: its first byte, entered in 64-bit mode with RSI = block from any output address.
// Reads the time-stamp counter first (under QEMU's -icount it counts guest instructions, so the boot
// cost up to here can be measured), sets up its own stack, zeroes its bss (the extractor copies only
// p_filesz bytes) and calls kt_main.
// Also the exception stubs that turn a fault into a report line, and the kernel's ELF note.

#define KT_STACK_SIZE 0x4000

	.section .text.entry, "ax", @progbits
	.code64
	.globl kt_entry
kt_entry:
	// Nothing about the caller's stack or segments is assumed; only RIP-relative addressing is used.
	rdtsc
	shlq	$32, %rdx
	orq	%rax, %rdx
	movq	%rdx, %r14			// time-stamp counter at entry
	leaq	kt_stack_top(%rip), %rsp
	pushfq
	cli
	cld
	popq	%r13				// RFLAGS on entry, for the interrupt report
	movq	%rsi, %r12			// block address
	leaq	kt_bss_start(%rip), %rdi
	leaq	kt_bss_end(%rip), %rcx
	subq	%rdi, %rcx
	xorl	%eax, %eax
	rep stosb
	movq	%r12, %rdi
	movq	%r13, %rsi
	movq	%r14, %rdx
	call	kt_main				// [[noreturn]]
1:	hlt
	jmp	1b

// Exception stubs, 16 bytes apart so that kt_main can compute each one's address: push a dummy error
// code where the processor pushes none, push the vector, continue in the common part.
	.text
	.balign 16
	.globl kt_exception_stubs
kt_exception_stubs:
	.irp vector, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	.balign 16
	// Vectors 8, 10 to 14, 17, 21, 29 and 30 come with an error code.
	.if (\vector == 8) || (\vector >= 10 && \vector <= 14) || (\vector == 17) || \
	    (\vector == 21) || (\vector == 29) || (\vector == 30)
	.else
	pushq	$0
	.endif
	pushq	$\vector
	jmp	kt_exception_common
	.endr

kt_exception_common:
	cld
	movq	%rsp, %rdi			// exception_frame: vector, error, rip, cs, rflags, rsp, ss
	andq	$-16, %rsp
	call	kt_exception			// [[noreturn]]
2:	hlt
	jmp	2b

	.section .bss.kt_stack, "aw", @nobits
	.balign 16
kt_stack:
	.skip	KT_STACK_SIZE
kt_stack_top:

// The kernel's one ELF note: owner "Korvu", type 1, a format word.
	.section .note.korvu, "a", @note
	.balign 4
	.long	6				// name size, "Korvu" with its NUL
	.long	4				// descriptor size
	.long	1				// type
	.asciz	"Korvu"
	.balign 4
	.long	1

	.section .note.GNU-stack, "", @progbits
