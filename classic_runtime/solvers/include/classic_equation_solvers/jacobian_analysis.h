/*
 * Analyses of the Jacobian of a nonlinear system that the KINSOL solvers run on their log
 * streams: the absolute row and column sums with the largest and smallest of them, and the entry
 * of a singular-value analysis, which this build does not provide and only refuses.
 */
#ifndef CLASSIC_EQUATION_SOLVERS_JACOBIAN_ANALYSIS_H
#define CLASSIC_EQUATION_SOLVERS_JACOBIAN_ANALYSIS_H

#include <sundials/sundials_matrix.h>

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One absolute row or column sum and the row or column (from 0) it belongs to. */
typedef struct JAC_SUM_ENTRY {
  double value;
  int32_t index;
} JAC_SUM_ENTRY;

/*
 * The order of the sum lists, a total one: larger values first, equal values by ascending
 * index, NaN after every number. Negative when a goes first, positive when b goes first, 0 only
 * for the same entry.
 */
int compare_desc(const void* a, const void* b);

/*
 * On LOG_NLS_JAC_SUMS: the absolute row and column sums of the system's n x n Jacobian J, the
 * five largest and (for n > 5) the five smallest of each, then all of them, with the equations
 * and variables they belong to. J is a compressed-column sparse matrix or a dense one (every
 * entry read). caller names the solver and the calling place in the heading (0 to 3, anything
 * else unknown); scaled says whether J has been scaled. Nothing is written while the stream is
 * off.
 */
void nlsJacobianRowColSums(SIM_DATA* data, NONLINEAR_SYSTEM_DATA* system, SUNMatrix J, int caller,
                           int scaled);

/*
 * The singular-value analysis of the Jacobian (values in the system's compressed-column pattern
 * order): not available in this build. Reports why on LOG_STDOUT (the -svdCount value decides
 * the text) and returns -1.
 */
int svd_compute(SIM_DATA* data, NONLINEAR_SYSTEM_DATA* system, const double* values, int scaled,
                int caller);

#ifdef __cplusplus
}
#endif

#endif
