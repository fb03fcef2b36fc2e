/* Shared parts of the sparse linear solvers (see linear_common.h). */
#include "linear_common.h"

#include <math.h>

#include "classic_equation_solvers/linearSolverKlu.h"

/* Supplies the sparse linear solvers with their shared steps: validating a sparsity pattern,
   filling a matrix from a coloured Jacobian, evaluating and judging residuals, and logging. A
   residual-form solve fills the matrix, evaluates the residual at the guess, solves for a
   correction and has the updated x checked here. The pattern is validated on the first fill,
   remembered by a flag that the caller owns. Both ways of failing raise the same counter in the
   system record, which is also handed to the limited warnings. */
void classicCheckSparsePattern(THREAD_DATA* threadData, int system, const JACOBIAN_DATA* jacobian,
                               int nnz, int n_row) {
  const SPARSE_PATTERN_DATA* pattern = JAC_PATTERN(jacobian);
  const char* broken = NULL;
  const uint64_t columns = jacobian->columnCount;
  /* The smaller count is used, so an accepted row index fits both the Jacobian's rows and the
     solver's. */
  const uint64_t rows = jacobian->rowCount < (uint64_t)n_row ? jacobian->rowCount : (uint64_t)n_row;
  if (pattern == NULL) {
    broken = "no pattern";
  } else {
    const uint32_t* lead = SP_LEAD_INDEX(pattern);
    /* Starts such as 0, 2, 1 are rejected, since the second column would end before it begins.
       Each later test runs only while no defect has been found, so the first one is reported. */
    for (uint64_t i = 0; i < columns && broken == NULL; ++i)
      if (lead[i + 1] < lead[i]) broken = "its column starts decrease";
    /* The last start doubles as the end of the final column: starts 0, 2, 3 describe three
       entries, so a stored count of 4 is refused. */
    if (broken == NULL && lead[columns] != SP_NNZ(pattern))
      broken = "its last column start differs from the stored-entry count";
    /* The sign is tested before the cast, because -1 would turn into 4294967295. The solver's
       arrays were sized from nnz, so a different count could write past them. */
    if (broken == NULL && (nnz < 0 || SP_NNZ(pattern) != (uint32_t)nnz))
      broken = "its stored-entry count differs from the solver's";
    for (uint32_t p = 0; broken == NULL && p < SP_NNZ(pattern); ++p)
      if (SP_ROW_INDEX(pattern)[p] >= rows) broken = "a row index is at or beyond the row count";
  }
  if (broken != NULL)
    throwStreamPrint(threadData, "invalid sparsity pattern of system %d: %s", system, broken);
}

void classic_ls_fill_from_jacobian(SIM_DATA* data, THREAD_DATA* threadData,
                                   LINEAR_SYSTEM_DATA* system, int row_first, int nnz, int n_row,
                                   int* checked) {
  JACOBIAN_DATA* jacobian = system->jacobian;
  /* Later fills skip the walk over the pattern; the flag is set only after the check has returned. */
  if (!*checked) {
    classicCheckSparsePattern(threadData, system->equationIndex, jacobian, nnz, n_row);
    *checked = 1;
  }
  JACOBIAN_DATA* parent = LS_PARENT_JACOBIAN(system);
  const SPARSE_PATTERN_DATA* pattern = JAC_PATTERN(jacobian);
  double* seed = JAC_SEED(jacobian);
  const double* result = JAC_RESULT(jacobian);
  if (JAC_EVAL_CONSTANT_EQUATIONS(jacobian) != NULL)
    JAC_EVAL_CONSTANT_EQUATIONS(jacobian)(data, threadData, jacobian, NULL);
  /* Columns of one colour share no row, so a single evaluation yields all their entries. If
     columns 0 and 2 share a colour and touch rows {0, 1} and {2}, result[0] and result[1] belong
     to column 0 and result[2] to column 2. The cost is one evaluation per colour instead of one
     per column. */
  for (int32_t colour = 1; colour <= SP_COLOUR_COUNT(pattern); ++colour) {
    for (uint64_t i = 0; i < jacobian->columnCount; ++i)
      if (SP_COLOURS(pattern)[i] == (uint32_t)colour) seed[i] = 1.0;
    JAC_EVAL_COLUMN(jacobian)(data, threadData, jacobian, parent);
    for (uint64_t i = 0; i < jacobian->columnCount; ++i) {
      if (SP_COLOURS(pattern)[i] != (uint32_t)colour) continue;
      for (uint32_t p = SP_LEAD_INDEX(pattern)[i]; p < SP_LEAD_INDEX(pattern)[i + 1]; ++p) {
        const int r = (int)SP_ROW_INDEX(pattern)[p];
        /* p is the entry's position in the column-ordered pattern in both cases; only the order of
           row and column changes. The value is negated so that solving against the plain residual
           gives a step to be added to x. */
        if (row_first) {
          system->setMatrixElement(r, (int)i, (int)p, -result[r], system);
        } else {
          system->setMatrixElement((int)i, r, (int)p, -result[r], system);
        }
      }
      /* Without this reset the next colour's evaluation would mix in these columns. The seed
         vector must be zero on entry, and is zero again afterwards. */
      seed[i] = 0.0;
    }
  }
}

void classic_ls_residual(SIM_DATA* data, THREAD_DATA* threadData, LINEAR_SYSTEM_DATA* system,
                         const double* x, double* out) {
  RESIDUAL_USERDATA context = {data, threadData, NULL};
  const int flag = 0;
  LS_RESIDUAL_FUNC(system)(&context, x, out, &flag);
}

/* Overwrites scratch with the residual at x, so it must not hold anything still needed. The norm
   is stored before the verdict, which lets callers print it after a failure too. */
int classic_ls_check_residual(SIM_DATA* data, THREAD_DATA* threadData, LINEAR_SYSTEM_DATA* system,
                              double* x, double* scratch, int n, double* norm) {
  classic_ls_residual(data, threadData, system, x, scratch);
  const double r = _qbx_gen_euclideanVectorNorm(scratch, n);
  *norm = r;
  /* A NaN norm counts as a failure, and a norm exactly at the tolerance is accepted. */
  if (!isnan(r) && r <= CLASSIC_LS_RESIDUAL_TOLERANCE) return 1;
  LS_FAILURE_COUNT(system) += 1;
  warningStreamPrintWithLimit(LOG_LS, 0, (int64_t)LS_FAILURE_COUNT(system),
                              SIM_WARNING_LIMIT(data->state),
                              "Failed to solve linear system of equations (no. %d) at time %f. "
                              "Residual norm is %.15g.",
                              system->equationIndex, data->slots[0]->time, r);
  return 0;
}

void classic_ls_print_solution(SIM_DATA* data, const LINEAR_SYSTEM_DATA* system, const double* x,
                               int residual_form, double norm) {
  /* Returning early spares the equation and variable lookups when the stream is off. */
  if (!qbx_stream_active(LOG_LS_V)) return;
  void* info = MODEL_INFO(data->model);
  if (residual_form) {
    infoStreamPrint(LOG_LS_V, 1, "Residual Norm %.15g of solution x:", norm);
  } else {
    infoStreamPrint(LOG_LS_V, 1, "Solution x:");
  }
  const EQUATION_INFO eq = modelInfoGetEquation(info, (uint64_t)(int64_t)system->equationIndex);
  infoStreamPrint(LOG_LS_V, 0, "System %d numVars %d.", system->equationIndex,
                  EQ_DEFINED_COUNT(eq));
  for (int i = 0; i < system->size; ++i)
    infoStreamPrint(LOG_LS_V, 0, "[%d] %s = %g", i + 1,
                    modelInfoGetEquationVar(info, system->equationIndex, i), x[i]);
  messageClose(LOG_LS_V);
}

void classic_ls_log_start(SIM_DATA* data, const LINEAR_SYSTEM_DATA* system, const char* solver) {
  const int indexes[2] = {1, system->equationIndex};
  infoStreamPrintWithEquationIndexes(
      LOG_LS, 0, indexes, qbx_dummyFileInfo,
      "Start solving Linear System %d (size %d) at time %g with %s Solver", system->equationIndex,
      system->size, data->slots[0]->time, solver);
}

/* Serves failures reported before a residual can be judged. The caller picks the stream and
   status: KLU passes LOG_STDOUT and 0, LIS passes LOG_LS and its own code. The counter rises
   first, so the first failure is numbered 1. */
void classic_ls_report_failure(SIM_DATA* data, LINEAR_SYSTEM_DATA* system, int stream, int status) {
  LS_FAILURE_COUNT(system) += 1;
  warningStreamPrintWithLimit(
      stream, 0, (int64_t)LS_FAILURE_COUNT(system), SIM_WARNING_LIMIT(data->state),
      "Failed to solve linear system of equations (no. %d) at time %f, system status %d.",
      system->equationIndex, data->slots[0]->time, status);
}
