/* What the loading classic simulation executable provides besides the classic runtime: the flag
 * arrays. */
#include "quarbel_simulation_runtime/abi.h"

int32_t qbx_flag[QBX_FLAG_COUNT];
const char* qbx_flagValue[QBX_FLAG_COUNT];
