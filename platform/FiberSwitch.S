// Fiber context switch for x86-64 (System V ABI).
//
// void kro_fiber_switch(void** saveSp, void* loadSp)
//   Saves the callee-saved registers, the SSE control/status word and the
//   x87 control word on the current stack, stores the stack pointer in
//   *saveSp, loads loadSp and restores the same set from there. Everything
//   else is caller-saved, so this is the whole state a C++ caller expects to
//   survive the call.
//
// kro_fiber_start
//   First "return" target of a new fiber: r12 holds the fiber record, which
//   is passed to kro_fiber_main (never returns).

        .text
        .globl  kro_fiber_switch
        .type   kro_fiber_switch, @function
        .align  16
kro_fiber_switch:
        .cfi_startproc
        pushq   %rbp
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        subq    $8, %rsp
        stmxcsr (%rsp)
        fnstcw  4(%rsp)
        movq    %rsp, (%rdi)
        movq    %rsi, %rsp
        ldmxcsr (%rsp)
        fldcw   4(%rsp)
        addq    $8, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        ret
        .cfi_endproc
        .size   kro_fiber_switch, .-kro_fiber_switch

        .globl  kro_fiber_start
        .type   kro_fiber_start, @function
        .align  16
kro_fiber_start:
        .cfi_startproc
        .cfi_undefined rip
        movq    %r12, %rdi
        call    kro_fiber_main
        ud2
        .cfi_endproc
        .size   kro_fiber_start, .-kro_fiber_start

        .section .note.GNU-stack,"",@progbits
