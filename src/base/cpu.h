// The virtual processor's shared state: the cycle counters that the interpreter charges and the
// kernel budgets, and the readers of the running process's memory behind the memory-read operators.
#pragma once
#include <cstdint>

constexpr int32_t FRAME_CYCLE_BUDGET = 0x44444;  // 279,620 cycles a frame
// How far past its budget a slice's code that cannot yield, or native work, may run before it is
// stopped with an error: about 30 frames' budget.
constexpr int32_t NATIVE_OVERRUN_BOUND = 1 << 23;

// The interpreter loop charges each instruction to cpu_cycles and stops the thread once the count
// passes cpu_cycles_max (or the kernel sets cpu_superyielding to end the slice early); the table
// library charges its work through spend_cpu. Plain globals with C linkage: the interpreter reads
// them before every instruction.
extern "C" {
extern int32_t cpu_cycles;
extern int32_t cpu_cycles_max;
extern int32_t cpu_superyielding;
// How far past cpu_cycles_max code that cannot yield may run before it is stopped with an
// error: NATIVE_OVERRUN_BOUND, less inside nested slices when the frame nears its ceiling.
extern int32_t cpu_overrun_bound;
// Charges n cycles to the running slice: at least 1, none for n < 0; the count saturates.
void spend_cpu(int64_t n);

// The memory-read operators read through these; the kernel points them at its readers of the
// current process at start-up (until then, and without a process, every read gives 0). They take
// any address and never raise an error.
extern uint8_t (*cpu_peek)(int64_t a);
extern int16_t (*cpu_peek2)(int64_t a);
extern int32_t (*cpu_peek4)(int64_t a);
extern int64_t (*cpu_peek8)(int64_t a);
}
