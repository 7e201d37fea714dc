// The virtual processor's shared counters and memory readers.
#include "base/cpu.h"

#include <algorithm>

int32_t cpu_cycles = 0;
int32_t cpu_cycles_max = FRAME_CYCLE_BUDGET;
int32_t cpu_superyielding = 0;
int32_t cpu_overrun_bound = NATIVE_OVERRUN_BOUND;

void spend_cpu(int64_t n) {
    if (n < 0) return;
    // Saturate rather than wrap: a huge charge simply ends the slice. The count itself may be
    // anything from INT32_MIN (debt paid in advance is never negative, but be safe) upward.
    int64_t room = (int64_t)INT32_MAX - cpu_cycles;
    int64_t charge = std::max<int64_t>(n, 1);
    cpu_cycles = charge >= room ? INT32_MAX : (int32_t)(cpu_cycles + charge);
}

namespace {
template <typename T>
T no_memory(int64_t) {
    return 0;
}
}  // namespace

uint8_t (*cpu_peek)(int64_t a) = no_memory<uint8_t>;
int16_t (*cpu_peek2)(int64_t a) = no_memory<int16_t>;
int32_t (*cpu_peek4)(int64_t a) = no_memory<int32_t>;
int64_t (*cpu_peek8)(int64_t a) = no_memory<int64_t>;
