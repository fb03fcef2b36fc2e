/*
 * What the generated code of an FMU defines for the instance set-up, once per FMU: the set-up
 * function of the model's records, the byte size of its thread record, and the array table of its
 * FMI 3 variables (value reference and length of each array variable).
 */
#ifndef QUARBEL_SIMULATION_RUNTIME_GENERATED_FMU_H
#define QUARBEL_SIMULATION_RUNTIME_GENERATED_FMU_H

#include <stddef.h>
#include <stdint.h>

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Points the records at the model: afterwards MODEL_DATA holds the model GUID and the model file
 * prefix, and SIM_DATA the callback table. */
void qbx_fmu_setupDataStruc(SIM_DATA* data, THREAD_DATA* td);
/* The byte size of the model's THREAD_DATA (at least sizeof(THREAD_DATA)). */
extern const size_t qbx_fmu_threadDataSize;
/* The FMI 3 array variables: their count and, for each, its value reference and length. */
extern int qbx_fmu3_nArrays;
extern uint32_t qbx_fmu3_arrayVrs[];
extern uint32_t qbx_fmu3_arrayLengths[];

#ifdef __cplusplus
}
#endif

#endif
