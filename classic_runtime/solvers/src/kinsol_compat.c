/* The later SUNDIALS calls of the KINSOL solvers on SUNDIALS 6.4 (see kinsol_compat.h). */
#include "kinsol_compat.h"

#include <kinsol/kinsol.h>
#include <stdlib.h>
#include <sunmatrix/sunmatrix_dense.h>

#include "dense_lu.h"

/* Bridges KINSOL to its callers in two ways: error reports and a dense direct linear solver. An
   error goes from KINSOL to forward_error, which finds the caller's handler in a heap record and
   passes the report on. The linear solver is a SUNLinearSolver whose operations are the static
   functions below, all working on one content record. Setup must succeed before solve, because it
   replaces the matrix by its LU factors and fills the pivots that solve reads; the matrix must
   stay untouched in between. */
int classic_kinsol_context_create(SUNContext* context) {
  return SUNContext_Create(NULL, context);
}

typedef struct ForwardedHandler {
  classic_kinsol_err_fn handler;
  void* data;
  SUNContext context;
} ForwardedHandler;

/* KINSOL's error handler: warnings are dropped, errors forwarded without file and line. */
static void forward_error(int code, const char* module, const char* function, char* message,
                          void* data) {
  (void)module;
  if (code == KIN_WARNING) return;
  const ForwardedHandler* handler = data;
  handler->handler(0, function, "", message, code, handler->data, handler->context);
}

int classic_kinsol_push_err_handler(void* kinsol_mem, classic_kinsol_err_fn handler, void* data,
                                    SUNContext context, void** slot) {
  /* KINSOL keeps only the pointer to this record, so it lives on the heap and has to outlast the
     KINSOL memory. */
  ForwardedHandler* forwarded = malloc(sizeof *forwarded);
  if (forwarded == NULL) return KIN_MEM_FAIL;
  *forwarded = (ForwardedHandler){handler, data, context};
  const int flag = KINSetErrHandlerFn(kinsol_mem, forward_error, forwarded);
  if (flag != KIN_SUCCESS) {
    free(forwarded);
    return flag;
  }
  /* The former record is released only once KINSOL points at the new one. On entry *slot must
     therefore be NULL or a record from an earlier call; on failure it keeps its old value. */
  free(*slot);
  *slot = forwarded;
  return flag;
}

char* classic_kinsol_err_msg(int code) {
  return KINGetReturnFlagName(code);
}

/* ---- The dense LU linear solver. */

typedef struct LapackDenseContent {
  int n;
  int* pivots;
  /* Holds either a SUNLS code or the raw LAPACK info value, whichever the last operation produced. */
  sunindextype last_flag;
} LapackDenseContent;

#define LD_CONTENT(S) ((LapackDenseContent*)(S)->content)

static SUNLinearSolver_Type lapack_dense_type(SUNLinearSolver S) {
  (void)S;
  return SUNLINEARSOLVER_DIRECT;
}

static SUNLinearSolver_ID lapack_dense_id(SUNLinearSolver S) {
  (void)S;
  return SUNLINEARSOLVER_LAPACKDENSE;
}

static int lapack_dense_initialize(SUNLinearSolver S) {
  LD_CONTENT(S)->last_flag = SUNLS_SUCCESS;
  return SUNLS_SUCCESS;
}

static int lapack_dense_setup(SUNLinearSolver S, SUNMatrix A) {
  LapackDenseContent* content = LD_CONTENT(S);
  /* The order must equal n because the pivot array was sized for exactly n entries. */
  if (A == NULL || SUNMatGetID(A) != SUNMATRIX_DENSE || SM_ROWS_D(A) != content->n ||
      SM_COLUMNS_D(A) != content->n) {
    content->last_flag = SUNLS_ILL_INPUT;
    return SUNLS_ILL_INPUT;
  }
  int info = 0;
  dgetrf_(&content->n, &content->n, SM_DATA_D(A), &content->n, content->pivots, &info);
  content->last_flag = info;
  /* A positive info names a zero pivot: 3 means U(3,3) is exactly zero. That code is positive,
     which SUNDIALS treats as recoverable, while a negative info (a bad argument) becomes an
     unrecoverable error. */
  if (info > 0) return SUNLS_LUFACT_FAIL;
  if (info < 0) return SUNLS_PACKAGE_FAIL_UNREC;
  return SUNLS_SUCCESS;
}

static int lapack_dense_solve(SUNLinearSolver S, SUNMatrix A, N_Vector x, N_Vector b,
                              realtype tol) {
  (void)tol;
  LapackDenseContent* content = LD_CONTENT(S);
  if (A == NULL || x == NULL || b == NULL) {
    content->last_flag = SUNLS_MEM_NULL;
    return SUNLS_MEM_NULL;
  }
  /* dgetrs overwrites its right-hand side with the solution, so b is copied into x first and the
     solve runs there. */
  N_VScale(1.0, b, x);
  const int one = 1;
  int info = 0;
  dgetrs_("N", &content->n, &one, SM_DATA_D(A), &content->n, content->pivots, N_VGetArrayPointer(x),
          &content->n, &info);
  content->last_flag = info;
  return info < 0 ? SUNLS_PACKAGE_FAIL_UNREC : SUNLS_SUCCESS;
}

static sunindextype lapack_dense_last_flag(SUNLinearSolver S) {
  return LD_CONTENT(S)->last_flag;
}

static int lapack_dense_space(SUNLinearSolver S, long int* lenrw, long int* leniw) {
  *lenrw = 0;
  *leniw = 2 + LD_CONTENT(S)->n;
  return SUNLS_SUCCESS;
}

static int lapack_dense_free(SUNLinearSolver S) {
  if (S == NULL) return SUNLS_SUCCESS;
  if (S->content != NULL) {
    free(LD_CONTENT(S)->pivots);
    free(S->content);
    S->content = NULL;
  }
  SUNLinSolFreeEmpty(S);
  return SUNLS_SUCCESS;
}

SUNLinearSolver qbx_SUNLinSol_LapackDense(N_Vector y, SUNMatrix A, SUNContext context) {
  /* The type tests come before the size macros, which read fields that exist only in dense
     matrices and serial vectors. The upper bound keeps the later cast of the row count to int
     exact. */
  if (y == NULL || A == NULL || SUNMatGetID(A) != SUNMATRIX_DENSE ||
      SM_ROWS_D(A) != SM_COLUMNS_D(A) || N_VGetVectorID(y) != SUNDIALS_NVEC_SERIAL ||
      NV_LENGTH_S(y) != SM_ROWS_D(A) || SM_ROWS_D(A) > 0x7fffffff)
    return NULL;
  SUNLinearSolver S = SUNLinSolNewEmpty(context);
  if (S == NULL) return NULL;
  S->ops->gettype = lapack_dense_type;
  S->ops->getid = lapack_dense_id;
  S->ops->initialize = lapack_dense_initialize;
  S->ops->setup = lapack_dense_setup;
  S->ops->solve = lapack_dense_solve;
  S->ops->lastflag = lapack_dense_last_flag;
  S->ops->space = lapack_dense_space;
  S->ops->free = lapack_dense_free;
  LapackDenseContent* content = calloc(1, sizeof *content);
  if (content == NULL) {
    SUNLinSolFreeEmpty(S);
    return NULL;
  }
  S->content = content;
  content->n = (int)SM_ROWS_D(A);
  /* At least one element is requested, since calloc of zero bytes may return NULL and would look
     like exhausted memory. */
  content->pivots = calloc(content->n > 0 ? (size_t)content->n : 1, sizeof(int));
  if (content->pivots == NULL) {
    /* The content is already attached, so this one call releases the content, the operation table
       and the solver; the NULL pivots do no harm. */
    lapack_dense_free(S);
    return NULL;
  }
  return S;
}
