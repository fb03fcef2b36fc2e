/*
 * The simulation-flag arrays of a classic program: given flags and their value texts, indexed by
 * flag number. A program that links the simulation runtime takes the runtime's arrays instead
 * (these definitions are weak).
 */
#include "quarbel_simulation_runtime/abi.h"

__attribute__((weak)) int32_t qbx_flag[QBX_FLAG_COUNT];
__attribute__((weak)) const char* qbx_flagValue[QBX_FLAG_COUNT];
