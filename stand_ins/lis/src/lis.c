/* Our stand-in for the LIS iterative solver library (see lis.h). */
#include "lis.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- Vectors. */

LIS_INT lis_vector_create(LIS_Comm comm, LIS_VECTOR* vector) {
  (void)comm;
  *vector = calloc(1, sizeof **vector);
  return *vector != NULL ? LIS_SUCCESS : LIS_OUT_OF_MEMORY;
}

LIS_INT lis_vector_set_size(LIS_VECTOR vector, LIS_INT local_n, LIS_INT global_n) {
  (void)global_n;
  if (vector == NULL || local_n < 0) return LIS_ILL_OPTION;
  LIS_SCALAR* value = calloc(local_n > 0 ? (size_t)local_n : 1, sizeof *value);
  if (value == NULL) return LIS_OUT_OF_MEMORY;
  free(vector->value);
  vector->value = value;
  vector->n = local_n;
  return LIS_SUCCESS;
}

LIS_INT lis_vector_set_value(LIS_INT mode, LIS_INT i, LIS_SCALAR value, LIS_VECTOR vector) {
  if (vector == NULL || i < 0 || i >= vector->n) return LIS_ILL_OPTION;
  if (mode == LIS_ADD_VALUE) {
    vector->value[i] += value;
  } else {
    vector->value[i] = value;
  }
  return LIS_SUCCESS;
}

LIS_INT lis_vector_get_values(LIS_VECTOR vector, LIS_INT start, LIS_INT count,
                              LIS_SCALAR values[]) {
  if (vector == NULL || start < 0 || count < 0 || count > vector->n - start) return LIS_ILL_OPTION;
  if (count > 0) memcpy(values, vector->value + start, (size_t)count * sizeof *values);
  return LIS_SUCCESS;
}

LIS_INT lis_vector_destroy(LIS_VECTOR vector) {
  if (vector != NULL) free(vector->value);
  free(vector);
  return LIS_SUCCESS;
}

/* ---- Matrices. */

LIS_INT lis_matrix_create(LIS_Comm comm, LIS_MATRIX* matrix) {
  (void)comm;
  *matrix = calloc(1, sizeof **matrix);
  if (*matrix == NULL) return LIS_OUT_OF_MEMORY;
  (*matrix)->matrix_type = LIS_MATRIX_CSR;
  return LIS_SUCCESS;
}

static void empty_matrix(LIS_MATRIX m) {
  free(m->ptr);
  free(m->index);
  free(m->value);
  m->ptr = m->index = NULL;
  m->value = NULL;
  m->nnz = 0;
  m->is_assembled = 0;
  m->pending = 0;
}

LIS_INT lis_matrix_set_size(LIS_MATRIX matrix, LIS_INT local_n, LIS_INT global_n) {
  (void)global_n;
  if (matrix == NULL || local_n < 0) return LIS_ILL_OPTION;
  empty_matrix(matrix);
  matrix->n = local_n;
  return LIS_SUCCESS;
}

LIS_INT lis_matrix_set_type(LIS_MATRIX matrix, LIS_INT type) {
  if (matrix == NULL) return LIS_ILL_OPTION;
  if (type != LIS_MATRIX_CSR) return LIS_NOT_IMPLEMENTED;
  matrix->matrix_type = type;
  return LIS_SUCCESS;
}

LIS_INT lis_matrix_set_value(LIS_INT mode, LIS_INT i, LIS_INT j, LIS_SCALAR value,
                             LIS_MATRIX matrix) {
  if (matrix == NULL || i < 0 || j < 0 || i >= matrix->n || j >= matrix->n) return LIS_ILL_OPTION;
  if (mode != LIS_INS_VALUE) return LIS_NOT_IMPLEMENTED;
  if (matrix->is_assembled) return LIS_ILL_OPTION;
  if (matrix->pending == matrix->pending_capacity) {
    const LIS_INT grown = matrix->pending_capacity > 0 ? 2 * matrix->pending_capacity : 16;
    LIS_INT* rows = realloc(matrix->pending_row, (size_t)grown * sizeof *rows);
    if (rows != NULL) matrix->pending_row = rows;
    LIS_INT* cols = realloc(matrix->pending_col, (size_t)grown * sizeof *cols);
    if (cols != NULL) matrix->pending_col = cols;
    LIS_SCALAR* values = realloc(matrix->pending_value, (size_t)grown * sizeof *values);
    if (values != NULL) matrix->pending_value = values;
    if (rows == NULL || cols == NULL || values == NULL) return LIS_OUT_OF_MEMORY;
    matrix->pending_capacity = grown;
  }
  matrix->pending_row[matrix->pending] = i;
  matrix->pending_col[matrix->pending] = j;
  matrix->pending_value[matrix->pending] = value;
  ++matrix->pending;
  return LIS_SUCCESS;
}

LIS_INT lis_matrix_assemble(LIS_MATRIX matrix) {
  if (matrix == NULL) return LIS_ILL_OPTION;
  if (matrix->is_assembled) return LIS_SUCCESS;
  const LIS_INT n = matrix->n, nnz = matrix->pending;
  LIS_INT* ptr = calloc((size_t)n + 1, sizeof *ptr);
  LIS_INT* index = malloc((nnz > 0 ? (size_t)nnz : 1) * sizeof *index);
  LIS_SCALAR* value = malloc((nnz > 0 ? (size_t)nnz : 1) * sizeof *value);
  if (ptr == NULL || index == NULL || value == NULL) {
    free(ptr);
    free(index);
    free(value);
    return LIS_OUT_OF_MEMORY;
  }
  for (LIS_INT k = 0; k < nnz; ++k) ++ptr[matrix->pending_row[k] + 1];
  for (LIS_INT r = 0; r < n; ++r) ptr[r + 1] += ptr[r];
  /* Insertion into each row keeps its columns ascending. */
  LIS_INT* fill = calloc((size_t)n + 1, sizeof *fill);
  if (fill == NULL) {
    free(ptr);
    free(index);
    free(value);
    return LIS_OUT_OF_MEMORY;
  }
  for (LIS_INT k = 0; k < nnz; ++k) {
    const LIS_INT r = matrix->pending_row[k];
    LIS_INT at = ptr[r] + fill[r]++;
    while (at > ptr[r] && index[at - 1] > matrix->pending_col[k]) {
      index[at] = index[at - 1];
      value[at] = value[at - 1];
      --at;
    }
    index[at] = matrix->pending_col[k];
    value[at] = matrix->pending_value[k];
  }
  free(fill);
  /* An entry set twice keeps the value set last (the sort above is stable). */
  LIS_INT kept = 0;
  for (LIS_INT r = 0; r < n; ++r) {
    const LIS_INT begin = ptr[r], end = ptr[r + 1];
    ptr[r] = kept;
    for (LIS_INT k = begin; k < end; ++k) {
      if (kept > ptr[r] && index[kept - 1] == index[k]) {
        value[kept - 1] = value[k];
      } else {
        index[kept] = index[k];
        value[kept++] = value[k];
      }
    }
  }
  ptr[n] = kept;
  matrix->ptr = ptr;
  matrix->index = index;
  matrix->value = value;
  matrix->nnz = kept;
  matrix->is_assembled = 1;
  return LIS_SUCCESS;
}

LIS_INT lis_matrix_destroy(LIS_MATRIX matrix) {
  if (matrix == NULL) return LIS_SUCCESS;
  empty_matrix(matrix);
  free(matrix->pending_row);
  free(matrix->pending_col);
  free(matrix->pending_value);
  free(matrix);
  return LIS_SUCCESS;
}

/* ---- Solver. */

LIS_INT lis_solver_create(LIS_SOLVER* solver) {
  *solver = calloc(1, sizeof **solver);
  if (*solver == NULL) return LIS_OUT_OF_MEMORY;
  (*solver)->maxiter = 1000;
  (*solver)->tol = 1e-12;
  (*solver)->initx_zeros = 1;
  return LIS_SUCCESS;
}

LIS_INT lis_solver_destroy(LIS_SOLVER solver) {
  free(solver);
  return LIS_SUCCESS;
}

LIS_INT lis_solver_set_option(const char* text, LIS_SOLVER solver) {
  if (solver == NULL || text == NULL) return LIS_ILL_OPTION;
  char name[32], value[32], rest[2];
  if (sscanf(text, " %31s %31s %1s", name, value, rest) != 2) return LIS_ILL_OPTION;
  char* end = NULL;
  if (strcmp(name, "-print") == 0 || strcmp(name, "-scale") == 0 || strcmp(name, "-p") == 0) {
    if (strcmp(value, "none") != 0) return LIS_ILL_OPTION;
  } else if (strcmp(name, "-maxiter") == 0) {
    const long n = strtol(value, &end, 10);
    if (*end != '\0' || n < 0 || n > 0x7fffffffL) return LIS_ILL_OPTION;
    solver->maxiter = (LIS_INT)n;
  } else if (strcmp(name, "-tol") == 0) {
    const double tol = strtod(value, &end);
    if (*end != '\0' || !(tol >= 0.0) || !isfinite(tol)) return LIS_ILL_OPTION;
    solver->tol = tol;
  } else if (strcmp(name, "-initx_zeros") == 0) {
    if (strcmp(value, "0") != 0 && strcmp(value, "1") != 0) return LIS_ILL_OPTION;
    solver->initx_zeros = value[0] == '1';
  } else {
    return LIS_ILL_OPTION;
  }
  if (solver->option_count < LIS_SOLVER_OPTION_LOG)
    snprintf(solver->options[solver->option_count], sizeof solver->options[0], "%s", text);
  ++solver->option_count;
  return LIS_SUCCESS;
}

/* y = A v (transpose 0) or A^T v (transpose 1). */
static void multiply(const struct LIS_MATRIX_STRUCT* a, const double* v, double* y, int transpose) {
  const LIS_INT n = a->n;
  if (transpose) memset(y, 0, (size_t)n * sizeof *y);
  for (LIS_INT r = 0; r < n; ++r) {
    double sum = 0.0;
    for (LIS_INT k = a->ptr[r]; k < a->ptr[r + 1]; ++k) {
      if (transpose) {
        y[a->index[k]] += a->value[k] * v[r];
      } else {
        sum += a->value[k] * v[a->index[k]];
      }
    }
    if (!transpose) y[r] = sum;
  }
}

static double dot(const double* u, const double* v, LIS_INT n) {
  double sum = 0.0;
  for (LIS_INT i = 0; i < n; ++i) sum += u[i] * v[i];
  return sum;
}

LIS_INT lis_solve(LIS_MATRIX A, LIS_VECTOR b, LIS_VECTOR x, LIS_SOLVER solver) {
  if (A == NULL || b == NULL || x == NULL || solver == NULL || !A->is_assembled || b->n != A->n ||
      x->n != A->n) {
    return LIS_ILL_OPTION;
  }
  const LIS_INT n = A->n;
  solver->iter = 0;
  solver->resid = 0.0;
  if (n == 0) return LIS_SUCCESS;
  double* work = malloc((size_t)n * 6 * sizeof *work);
  if (work == NULL) return LIS_OUT_OF_MEMORY;
  double *r = work, *rs = work + n, *p = work + 2 * n, *ps = work + 3 * n, *q = work + 4 * n,
         *qs = work + 5 * n;
  double* xv = x->value;
  if (solver->initx_zeros) memset(xv, 0, (size_t)n * sizeof *xv);
  multiply(A, xv, q, 0);
  for (LIS_INT i = 0; i < n; ++i) r[i] = b->value[i] - q[i];
  const double r0 = sqrt(dot(r, r, n));
  LIS_INT status = LIS_SUCCESS;
  if (!isfinite(r0)) status = LIS_BREAKDOWN;
  if (status == LIS_SUCCESS && r0 > 0.0) {
    memcpy(rs, r, (size_t)n * sizeof *r);
    memcpy(p, r, (size_t)n * sizeof *r);
    memcpy(ps, r, (size_t)n * sizeof *r);
    double rho = dot(rs, r, n);
    status = LIS_MAXITER;
    for (LIS_INT it = 1; it <= solver->maxiter; ++it) {
      solver->iter = it;
      multiply(A, p, q, 0);
      multiply(A, ps, qs, 1);
      const double denominator = dot(ps, q, n);
      if (denominator == 0.0 || !isfinite(denominator) || rho == 0.0) {
        status = LIS_BREAKDOWN;
        break;
      }
      const double alpha = rho / denominator;
      for (LIS_INT i = 0; i < n; ++i) {
        xv[i] += alpha * p[i];
        r[i] -= alpha * q[i];
        rs[i] -= alpha * qs[i];
      }
      const double norm = sqrt(dot(r, r, n));
      solver->resid = norm / r0;
      if (!isfinite(norm)) {
        status = LIS_BREAKDOWN;
        break;
      }
      if (norm <= solver->tol * r0) {
        status = LIS_SUCCESS;
        break;
      }
      const double next = dot(rs, r, n);
      if (next == 0.0) {
        status = LIS_BREAKDOWN;
        break;
      }
      const double beta = next / rho;
      rho = next;
      for (LIS_INT i = 0; i < n; ++i) {
        p[i] = r[i] + beta * p[i];
        ps[i] = rs[i] + beta * ps[i];
      }
    }
  }
  free(work);
  return status;
}
