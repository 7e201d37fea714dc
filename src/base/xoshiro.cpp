// The xoshiro256** generator's linked entry points.
#include "base/xoshiro.h"

uint64_t xoshiro256ss(uint64_t* s) { return xoshiro_next(s); }

void xoshiro256ss_seed(uint64_t* s, uint64_t seed) { xoshiro_seed(s, seed); }
