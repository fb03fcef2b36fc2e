/* The sparse solvers' element setters (see linear_setters.h). */
#include "classic_runtime/linear_setters.h"

#include "classic_equation_solvers/linearSolverKlu.h"
#include "classic_equation_solvers/linearSolverLis.h"
#include "classic_runtime/classic_runtime.h"

static void check(const LINEAR_SYSTEM_DATA* system, int32_t row, int32_t column, int32_t position,
                  int nnz, int rows, int columns) {
  const char* broken = NULL;
  if (position < 0 || position >= nnz) {
    broken = "a setter position is at or beyond the stored-entry count";
  } else if (row < 0 || row >= rows) {
    broken = "a setter row is outside the system";
  } else if (column < 0 || column >= columns) {
    broken = "a setter column is outside the system";
  }
  if (broken != NULL)
    throwStreamPrint(NULL, "invalid sparsity pattern of system %d: %s", system->equationIndex,
                     broken);
}

void setMatrixElementKlu(int32_t row, int32_t column, int32_t position, double value,
                         LINEAR_SYSTEM_DATA* system) {
  KluData* d = system->solverStorage;
  check(system, row, column, position, d->nnz, d->n_row, d->n_col);
  if (row > 0 && d->Ap[row] == 0) d->Ap[row] = position;
  d->Ai[position] = column;
  d->Ax[position] = value;
}

void setRhsElementKlu(int32_t row, double value, LINEAR_SYSTEM_DATA* system) {
  if (row < 0 || row >= system->size)
    throwStreamPrint(NULL, "invalid right-hand side row %d of system %d", row,
                     system->equationIndex);
  system->rhs[row] = value;
}

void setMatrixElementLis(int32_t row, int32_t column, int32_t position, double value,
                         LINEAR_SYSTEM_DATA* system) {
  LisData* d = system->solverStorage;
  check(system, row, column, position, d->nnz, d->n_row, d->n_col);
  lis_matrix_set_value(LIS_INS_VALUE, row, column, value, d->A);
}

void setRhsElementLis(int32_t row, double value, LINEAR_SYSTEM_DATA* system) {
  LisData* d = system->solverStorage;
  if (row < 0 || row >= d->n_row)
    throwStreamPrint(NULL, "invalid right-hand side row %d of system %d", row,
                     system->equationIndex);
  system->rhs[row] = value;
  lis_vector_set_value(LIS_INS_VALUE, row, value, d->b);
}
