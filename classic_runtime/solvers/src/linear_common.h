/* What the KLU and LIS solvers share: the analytic Jacobian into the matrix, the residual
 * context, the solution block and the residual check. */
#ifndef CLASSIC_EQUATION_SOLVERS_LINEAR_COMMON_H
#define CLASSIC_EQUATION_SOLVERS_LINEAR_COMMON_H

#include "classic_equation_solvers/classic_records.h"
#include "classic_runtime/solver_services.h"

/* Largest residual norm of an accepted residual-and-Jacobian solution. */
#define CLASSIC_LS_RESIDUAL_TOLERANCE 1e-4

/* Stores -J of the system's analytic Jacobian through the system's setter, colour by colour;
 * row_first passes (row, column), else (column, row). The pattern is checked once per system
 * (*checked set afterwards) against nnz entries and n_row rows. */
void classic_ls_fill_from_jacobian(SIM_DATA* data, THREAD_DATA* threadData,
                                   LINEAR_SYSTEM_DATA* system, int row_first, int nnz, int n_row,
                                   int* checked);

/* Calls the system's residual function at x into out with the context {SIM_DATA, THREAD_DATA}. */
void classic_ls_residual(SIM_DATA* data, THREAD_DATA* threadData, LINEAR_SYSTEM_DATA* system,
                         const double* x, double* out);

/* The residual check of a residual-and-Jacobian solution: the norm of residual(x) (computed into
 * scratch, n entries); on NaN or above the tolerance the failure is counted and warned about on
 * LOG_LS. Returns 1 when accepted; *norm gets the norm. */
int classic_ls_check_residual(SIM_DATA* data, THREAD_DATA* threadData, LINEAR_SYSTEM_DATA* system,
                              double* x, double* scratch, int n, double* norm);

/* The LOG_LS_V block of the solution (when that stream is active). */
void classic_ls_print_solution(SIM_DATA* data, const LINEAR_SYSTEM_DATA* system, const double* x,
                               int residual_form, double norm);

/* The LOG_LS line that starts a solve. */
void classic_ls_log_start(SIM_DATA* data, const LINEAR_SYSTEM_DATA* system, const char* solver);

/* Counts a failure and warns "... system status %d." on the stream with the display limit. */
void classic_ls_report_failure(SIM_DATA* data, LINEAR_SYSTEM_DATA* system, int stream, int status);

#endif
