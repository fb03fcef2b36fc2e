/* The flag arrays a classic simulation executable defines for its command line. */
#include "quarbel_simulation_runtime/abi.h"

int32_t qbx_flag[QBX_FLAG_COUNT];
const char* qbx_flagValue[QBX_FLAG_COUNT];
