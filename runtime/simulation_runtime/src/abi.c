/* Exported data of the C interface that describes the shared records (see abi.h). */
#include "quarbel_simulation_runtime/abi.h"

const int64_t SIZERINGBUFFER = 3;
const uint64_t qbw_td_off_kvt_jumper = offsetof(THREAD_DATA, kvt_jumper);
const uint64_t qbw_td_off_global_jumper = offsetof(THREAD_DATA, global_jumper);
const uint64_t qbw_td_off_sim_jumper = offsetof(THREAD_DATA, sim_jumper);
const uint64_t qbw_td_off_error_stage = offsetof(THREAD_DATA, error_stage);

const int32_t EVAL_DYNAMIC = 1;
const int32_t EVAL_ALGEBRAIC = 2;
const int32_t EVAL_ZEROCROSS = 4;
const int32_t EVAL_DISCRETE = 8;

double steadyStateTol = 0.001;
int32_t RHSFinalFlag = 0;
int32_t compiledInDAEMode = 0;
int32_t measure_time_flag = 0;

int32_t qbx_flag[QBX_FLAG_COUNT];
const char* qbx_flagValue[QBX_FLAG_COUNT];
