/*
 * The element setters that the classic runtime installs in a linear system for its sparse
 * solver (LINEAR_SYSTEM_DATA setMatrixElement and setRhsElement). Generated code fills the matrix
 * row by row with increasing positions; the analytic-Jacobian fill passes positions of the
 * Jacobian's compressed columns.
 *
 * Each setter checks its arguments against the solver's arrays before it writes: a position at or
 * beyond the stored-entry count, or a row or column outside the system, raises "invalid sparsity
 * pattern of system %d: %s" naming the rule broken.
 */
#ifndef CLASSIC_RUNTIME_LINEAR_SETTERS_H
#define CLASSIC_RUNTIME_LINEAR_SETTERS_H

#include <stdint.h>

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* KLU: the compressed start of row `row` becomes `position` when the row's first entry arrives,
 * the index and value of the position are `column` and `value`. */
void setMatrixElementKlu(int32_t row, int32_t column, int32_t position, double value,
                         LINEAR_SYSTEM_DATA* system);
/* KLU: rhs[row] = value. */
void setRhsElementKlu(int32_t row, double value, LINEAR_SYSTEM_DATA* system);
/* LIS: inserts A(row, column) = value into the LIS matrix. */
void setMatrixElementLis(int32_t row, int32_t column, int32_t position, double value,
                         LINEAR_SYSTEM_DATA* system);
/* LIS: b[row] = value. */
void setRhsElementLis(int32_t row, double value, LINEAR_SYSTEM_DATA* system);

#ifdef __cplusplus
}
#endif

#endif
