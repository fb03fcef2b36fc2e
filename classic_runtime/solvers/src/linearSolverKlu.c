/* The KLU solver of linear systems (see linearSolverKlu.h). */
#include "classic_equation_solvers/linearSolverKlu.h"

#include <stdlib.h>
#include <string.h>

#include "linear_common.h"

/* A factorisation is refreshed from scratch when the reciprocal pivot growth drops below this. */
#define KLU_RGROWTH_LIMIT 0.001

/* Solves a sparse linear system directly with KLU, keeping the matrix, the symbolic analysis and
   the numeric factors in one record between solves. Each solve fills the matrix and right-hand
   side, factorises or refactorises, and solves in place in the system's rhs. In the direct form
   the result is the solution itself; in the residual form it is a correction added to the guess
   and then checked. Allocation must come first, as it sets KLU's defaults and leaves both factor
   pointers NULL, which later triggers the analysis. */
int allocateKluData(int n_row, int n_col, int nnz, void** out) {
  KluData* data = calloc(1, sizeof *data);
  if (data == NULL) throwStreamPrint(NULL, "Could not allocate data for linear solver Klu.");
  data->n_col = n_col;
  data->n_row = n_row;
  data->nnz = nnz;
  /* One entry more than there are rows, so that the end of row i can be read as Ap[i + 1]; with
     starts 0, 2, 3, 5 the second row holds just entry 2. */
  data->Ap = calloc((size_t)(n_row > 0 ? n_row : 0) + 1, sizeof(int));
  data->Ai = calloc(nnz > 0 ? (size_t)nnz : 1, sizeof(int));
  data->Ax = calloc(nnz > 0 ? (size_t)nnz : 1, sizeof(double));
  data->work = calloc(n_col > 0 ? (size_t)n_col : 1, sizeof(double));
  klu_defaults(&data->common);
  *out = data;
  return 0;
}

int freeKluData(void** data) {
  KluData* d = *data;
  free(d->Ap);
  free(d->Ai);
  free(d->Ax);
  free(d->work);
  d->Ap = d->Ai = NULL;
  d->Ax = d->work = NULL;
  /* KLU releases its objects through the common settings, which must still be intact here. It also
     sets the pointers to NULL, so a repeated call finds nothing left to free. */
  if (d->symbolic != NULL) klu_free_symbolic(&d->symbolic, &d->common);
  if (d->numeric != NULL) klu_free_numeric(&d->numeric, &d->common);
  return 0;
}

/* The LOG_LS_V blocks of the guess, the matrix and the right-hand side. */
static void print_system(SIM_DATA* data, const LINEAR_SYSTEM_DATA* system, const KluData* d,
                         const double* x) {
  void* info = MODEL_INFO(data->model);
  infoStreamPrint(LOG_LS_V, 1, "Old solution x:");
  for (int i = 0; i < d->n_row; ++i)
    infoStreamPrint(LOG_LS_V, 0, "[%d] %s = %g", i + 1,
                    modelInfoGetEquationVar(info, system->equationIndex, i), x[i]);
  messageClose(LOG_LS_V);
  infoStreamPrint(LOG_LS_V, 1, "Matrix A n_rows = %d", d->n_row);
  for (int i = 0; i < d->n_row; ++i) {
    infoStreamPrint(LOG_LS_V, 0, "%d. Ap => %d -> %d", i, d->Ap[i], d->Ap[i + 1]);
    /* Both bounds are clamped so that inconsistent row starts cannot lead the printout outside the
       nnz stored entries. */
    for (int j = d->Ap[i] > 0 ? d->Ap[i] : 0; j < d->Ap[i + 1] && j < d->nnz; ++j)
      infoStreamPrint(LOG_LS_V, 0, "A[%d,%d] = %f", i, d->Ai[j], d->Ax[j]);
  }
  messageClose(LOG_LS_V);
  for (int i = 0; i < d->n_row; ++i) infoStreamPrint(LOG_LS_V, 0, "b[%d] = %e", i, system->rhs[i]);
}

/* Analysis (whenever no symbolic object exists, so a failed one is tried again), then the
 * factorisation or refactorisation. 1 when KLU reports no problem. */
static int factorise(KluData* d, int reuse) {
  /* The analysis depends on the pattern alone, not on the values, so one result serves all later
     factorisations. */
  if (d->symbolic == NULL) {
    infoStreamPrint(LOG_LS_V, 0,
                    "Perform analyze settings:\n - ordering used: %d\n - current status: %d",
                    d->common.ordering, d->common.status);
    d->symbolic = klu_analyze(d->n_col, d->Ap, d->Ai, &d->common);
  }
  /* With reuse the matrix was not refilled, so the factors of an earlier solve still match it. */
  if (reuse) return 1;
  if (d->common.status != KLU_OK || d->symbolic == NULL) return 0;
  if (d->numeric != NULL) {
    /* Refactoring keeps the old pivot order, which is cheaper but can turn inaccurate when the
       values change. A growth of 0.2 is accepted, whereas 0.0004 is below the limit and leads to a
       full factorisation with fresh pivots. */
    klu_refactor(d->Ap, d->Ai, d->Ax, d->symbolic, d->numeric, &d->common);
    klu_rgrowth(d->Ap, d->Ai, d->Ax, d->symbolic, d->numeric, &d->common);
    infoStreamPrint(LOG_LS_V, 0, "Klu rgrowth after refactor: %f", d->common.rgrowth);
    if (d->common.rgrowth < KLU_RGROWTH_LIMIT) {
      klu_free_numeric(&d->numeric, &d->common);
      d->numeric = klu_factor(d->Ap, d->Ai, d->Ax, d->symbolic, &d->common);
      infoStreamPrint(LOG_LS_V, 0, "Klu new factorization performed.");
    }
  } else {
    d->numeric = klu_factor(d->Ap, d->Ai, d->Ax, d->symbolic, &d->common);
  }
  return 1;
}

int solveKlu(SIM_DATA* data, THREAD_DATA* threadData, int sysNumber, double* x) {
  LINEAR_SYSTEM_DATA* system = &data->state->linearSystems[sysNumber];
  KluData* d = LS_SOLVER_DATA(system);
  const SIM_STATE* state = data->state;
  /* Under this condition only the right-hand side is rebuilt. A counter of zero still fills and
     factorises the matrix, which gives the following solves something to reuse. */
  const int reuse = SIM_EVALUATION_CONTEXT(state) == 5 && SIM_EVALUATION_COUNTER(state) > 0;
  const int residual_form = LS_USE_JACOBIAN(system) != 0;
  int solved = 0;

  classic_ls_log_start(data, system, "Klu");
  /* Every solve starts from a clean status: a failure of an earlier solve must not fail this
   * one before KLU has looked at the new values. */
  d->common.status = KLU_OK;
  if (!residual_form) {
    if (!reuse) {
      d->Ap[0] = 0;
      system->fillMatrix(data, threadData, system);
      d->Ap[d->n_row] = d->nnz;
    }
    system->fillRhs(data, threadData, system);
  } else {
    if (!reuse) {
      d->Ap[0] = 0;
      if (system->jacobianIndex != -1)
        classic_ls_fill_from_jacobian(data, threadData, system, 0, d->nnz, d->n_row,
                                      &d->patternChecked);
      d->Ap[d->n_row] = d->nnz;
    }
    memcpy(d->work, x, (size_t)d->n_col * sizeof(double));
    classic_ls_residual(data, threadData, system, d->work, system->rhs);
  }
  infoStreamPrint(LOG_LS_V, 0, "###  %f  time to set Matrix A and vector b.", 0.0);
  /* Has to come before the solve, because KLU overwrites rhs with its result. */
  if (qbx_stream_active(LOG_LS_V)) print_system(data, system, d, x);

  /* The factor calls leave their outcome in common.status, so the return value alone does not
     prove success. */
  int ok = factorise(d, reuse) && d->common.status == KLU_OK;
  if (ok) {
    /* KLU expects compressed columns. The residual form stores them that way, but the direct form
       stores rows, which KLU sees as the transpose; the transposed solve undoes this. */
    ok = residual_form ? klu_solve(d->symbolic, d->numeric, d->n_col, 1, system->rhs, &d->common)
                       : klu_tsolve(d->symbolic, d->numeric, d->n_col, 1, system->rhs, &d->common);
  }
  if (ok) {
    infoStreamPrint(LOG_LS_V, 0, "Solve System: %f", 0.0);
    double norm = 0.0;
    if (residual_form) {
      /* The matrix holds the negated Jacobian, so the solve gives the step that brings the
         residual to zero. For r(x) = 6 - 2x and guess 1, the matrix is 2 and r is 4; the step 2
         gives x = 3, where r is 0. */
      for (int i = 0; i < d->n_row; ++i) x[i] += system->rhs[i];
      solved = classic_ls_check_residual(data, threadData, system, x, d->work, d->n_row, &norm);
    } else {
      memcpy(x, system->rhs, (size_t)system->size * sizeof(double));
      solved = 1;
    }
    classic_ls_print_solution(data, system, x, residual_form, norm);
  } else {
    infoStreamPrint(LOG_LS_V, 0, "Solve System: %f", 0.0);
    /* Nothing has been written to x on this path, so the caller keeps its guess. */
    classic_ls_report_failure(data, system, LOG_STDOUT, 0);
  }
  d->numberSolving += 1;
  return solved;
}
