/*
 * Boxed values: reference-counted blocks (qbx_rc.h) released with qbx_rc_release.
 */
#ifndef CLASSIC_RUNTIME_SUPPORT_QBX_BOX_H
#define CLASSIC_RUNTIME_SUPPORT_QBX_BOX_H

#include <stdint.h>

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A box of n + 1 64-bit words: word 0 the header widened with its sign, words 1 to n the n
 * variadic arguments, each read as a 64-bit word (pass uint64_t or int64_t values, or pointers
 * cast to uintptr_t). A negative n gives a box of the header alone. */
uint64_t* qbx_box_new_n(int n, int32_t header, ...);
/* A boxed real (8 bytes) and a boxed integer (4 bytes). */
double* qbx_mk_rcon(double value);
int32_t* qbx_mk_icon(int32_t value);
/* A boxed copy of the descriptor sharing the array's storage, which gains a reference
 * (qbx_array_retain). Drop it with qbx_array_release(box), then qbx_rc_release(box). */
base_array_s* qbx_box_array(const base_array_s* array);

#ifdef __cplusplus
}
#endif

#endif
