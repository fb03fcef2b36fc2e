/* The LIS solver of linear systems (see linearSolverLis.h). */
#include "classic_equation_solvers/linearSolverLis.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "linear_common.h"

/* Solves a sparse linear system iteratively with LIS, whose matrix, vectors and configured solver
   are created once and reused for every solve. A solve loads the guess, fills and assembles the
   matrix, sets the right-hand side and runs the iteration. The direct form takes the result as the
   solution, while the residual form adds it to a saved guess and checks the residual. If LIS
   reports an error, the system is logged and x is left as it came in. */
static const char* const LIS_STATUS_NAMES[7] = {
    "LIS_SUCCESS", "LIS_ILL_OPTION",      "LIS_BREAKDOWN",  "LIS_OUT_OF_MEMORY",
    "LIS_MAXITER", "LIS_NOT_IMPLEMENTED", "LIS_ERR_FILE_IO"};

/* The table is indexed by the code itself, so its order must follow the LIS numbering: 4 gives
   LIS_MAXITER, while 7 or -1 gives LIS_UNKNOWN. */
const char* lisStatusName(int status) {
  return status >= 0 && status <= 6 ? LIS_STATUS_NAMES[status] : "LIS_UNKNOWN";
}

int allocateLisData(int n_row, int n_col, int nnz, void** out) {
  LisData* data = calloc(1, sizeof *data);
  if (data == NULL) throwStreamPrint(NULL, "Could not allocate data for linear solver Lis.");
  data->n_col = n_col;
  data->n_row = n_row;
  data->nnz = nnz;
  lis_vector_create(LIS_COMM_WORLD, &data->b);
  /* The row count is given as the local size; the global size 0 lets LIS work it out. */
  lis_vector_set_size(data->b, n_row, 0);
  lis_vector_create(LIS_COMM_WORLD, &data->x);
  lis_vector_set_size(data->x, n_row, 0);
  lis_matrix_create(LIS_COMM_WORLD, &data->A);
  lis_matrix_set_size(data->A, n_row, 0);
  lis_matrix_set_type(data->A, LIS_MATRIX_CSR);
  lis_solver_create(&data->solver);
  char maxiter[48];
  /* The iteration limit grows with the system: 20 rows allow 2000 iterations. */
  snprintf(maxiter, sizeof maxiter, "-maxiter %d", 100 * n_row);
  lis_solver_set_option("-print none", data->solver);
  lis_solver_set_option(maxiter, data->solver);
  lis_solver_set_option("-scale none", data->solver);
  lis_solver_set_option("-p none", data->solver);
  /* Makes LIS start from the contents of the solution vector instead of zeros, which is why
     solveLis loads x into it first. */
  lis_solver_set_option("-initx_zeros 0", data->solver);
  lis_solver_set_option("-tol 1.0e-12", data->solver);
  data->work = calloc(n_col > 0 ? (size_t)n_col : 1, sizeof(double));
  *out = data;
  return 0;
}

int freeLisData(void** data) {
  LisData* d = *data;
  lis_matrix_destroy(d->A);
  lis_vector_destroy(d->b);
  lis_vector_destroy(d->x);
  lis_solver_destroy(d->solver);
  free(d->work);
  d->A = NULL;
  d->b = d->x = NULL;
  d->solver = NULL;
  d->work = NULL;
  return 0;
}

void getAnalyticalJacobianLis(SIM_DATA* data, THREAD_DATA* threadData, int sysNumber) {
  LINEAR_SYSTEM_DATA* system = &data->state->linearSystems[sysNumber];
  LisData* d = LS_SOLVER_DATA(system);
  /* The argument 1 asks for row-first element calls, matching the CSR matrix; the KLU solver
     passes 0 because it stores columns. */
  classic_ls_fill_from_jacobian(data, threadData, system, 1, d->nnz, d->n_row, &d->patternChecked);
}

void printLisMatrixCSR(LIS_MATRIX A, int n) {
  if (!qbx_stream_active(LOG_LS_V)) return;
  infoStreamPrint(LOG_LS_V, 1, "A matrix [%dx%d] nnz = %d", n, n, A->nnz);
  infoStreamPrint(LOG_LS_V, 0, "Column Sparse Row format. Print tuple (index,value) for each row:");
  /* Rows past the matrix's own count, or a matrix without row pointers, print as empty rows
     instead of being read. */
  const int rows = n < A->n ? n : A->n;
  for (int r = 0; r < n; ++r) {
    const int begin = r < rows && A->ptr != NULL ? A->ptr[r] : 0;
    const int end = r < rows && A->ptr != NULL ? A->ptr[r + 1] : 0;
    /* "column %d: " and one "(%d,%g) " of at most 11 + 1 + 24 + 2 bytes per entry. */
    const size_t size = 32 + (size_t)(end - begin) * 48;
    char* line = malloc(size);
    /* A failed allocation costs only this row of the log. */
    if (line == NULL) continue;
    size_t used = (size_t)snprintf(line, size, "column %d: ", r);
    /* snprintf returns the length it wanted to write, which can exceed the space left. Testing
       used against size keeps the unsigned subtraction from wrapping. */
    for (int k = begin; k < end && used < size; ++k)
      used += (size_t)snprintf(line + used, size - used, "(%d,%g) ", A->index[k], A->value[k]);
    infoStreamPrint(LOG_LS_V, 0, "%s", line);
    free(line);
  }
  messageClose(LOG_LS_V);
}

static void print_b(const LisData* d, int size) {
  infoStreamPrint(LOG_LS_V, 1, "b vector [%d]", size);
  for (int i = 0; i < size && i < d->b->n; ++i)
    infoStreamPrint(LOG_LS_V, 0, "%20.12g ", d->b->value[i]);
  messageClose(LOG_LS_V);
}

int solveLis(SIM_DATA* data, THREAD_DATA* threadData, int sysNumber, double* x) {
  LINEAR_SYSTEM_DATA* system = &data->state->linearSystems[sysNumber];
  LisData* d = LS_SOLVER_DATA(system);
  const int residual_form = LS_USE_JACOBIAN(system) != 0;
  const int n = system->size;

  classic_ls_log_start(data, system, "Lis");
  for (int i = 0; i < n; ++i) lis_vector_set_value(LIS_INS_VALUE, i, x[i], d->x);
  lis_matrix_set_size(d->A, d->n_row, 0);
  if (!residual_form) {
    system->fillMatrix(data, threadData, system);
    /* Assembly turns the entries set so far into a usable matrix, so it must follow the fill and
       precede lis_solve. */
    lis_matrix_assemble(d->A);
    /* No copy into d->b follows in this form, so the callback has to fill that vector itself. The
       residual form goes through system->rhs and copies it over. */
    system->fillRhs(data, threadData, system);
  } else {
    if (system->jacobianIndex != -1) getAnalyticalJacobianLis(data, threadData, sysNumber);
    lis_matrix_assemble(d->A);
    /* Keeps the guess for the final update, since x is overwritten with the correction after the
       solve. */
    memcpy(d->work, x, (size_t)d->n_col * sizeof(double));
    classic_ls_residual(data, threadData, system, d->work, system->rhs);
    for (int i = 0; i < n; ++i) lis_vector_set_value(LIS_INS_VALUE, i, system->rhs[i], d->b);
  }
  infoStreamPrint(LOG_LS_V, 0, "###  %f  time to set Matrix A and vector b.", 0.0);
  const int status = lis_solve(d->A, d->b, d->x, d->solver);
  infoStreamPrint(LOG_LS_V, 0, "Solve System: %f", 0.0);

  if (status != LIS_SUCCESS) {
    warningStreamPrint(LOG_LS_V, 0, "lis_solve : %s(code=%d)\n\n ", lisStatusName(status), status);
    printLisMatrixCSR(d->A, d->n_row);
    if (qbx_stream_active(LOG_LS_V)) print_b(d, n);
    classic_ls_report_failure(data, system, LOG_LS, status);
    return 0;
  }
  if (qbx_stream_active(LOG_LS_V)) {
    printLisMatrixCSR(d->A, n);
    print_b(d, n);
  }
  int solved = 1;
  double norm = 0.0;
  /* In the residual form this is still only the correction, not the solution. */
  lis_vector_get_values(d->x, 0, d->n_row, x);
  if (residual_form) {
    /* With a saved guess of 5 and a correction of -2, x becomes 3. The sum must be finished before
       the check, which reuses work as scratch space and destroys the guess. */
    for (int i = 0; i < d->n_row; ++i) x[i] += d->work[i];
    solved = classic_ls_check_residual(data, threadData, system, x, d->work, d->n_row, &norm);
  }
  classic_ls_print_solution(data, system, x, residual_form, norm);
  return solved;
}
