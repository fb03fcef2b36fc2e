/*
 * Our stand-in for the LIS iterative solver library: vectors, one compressed-sparse-row matrix
 * type and an unpreconditioned BiCG solve, under LIS's function names and status codes.
 *
 * Status codes: 0 LIS_SUCCESS, 1 LIS_ILL_OPTION, 2 LIS_BREAKDOWN, 3 LIS_OUT_OF_MEMORY,
 * 4 LIS_MAXITER, 5 LIS_NOT_IMPLEMENTED, 6 LIS_ERR_FILE_IO. Indices are 0-based.
 */
#ifndef QBX_LIS_STAND_IN_H
#define QBX_LIS_STAND_IN_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int LIS_INT;
typedef double LIS_SCALAR;
typedef double LIS_REAL;
typedef int LIS_Comm;

enum {
  LIS_SUCCESS = 0,
  LIS_ILL_OPTION = 1,
  LIS_BREAKDOWN = 2,
  LIS_OUT_OF_MEMORY = 3,
  LIS_MAXITER = 4,
  LIS_NOT_IMPLEMENTED = 5,
  LIS_ERR_FILE_IO = 6
};
enum { LIS_INS_VALUE = 0, LIS_ADD_VALUE = 1 };
enum { LIS_MATRIX_CSR = 1 };
#define LIS_COMM_WORLD ((LIS_Comm)1)

typedef struct LIS_VECTOR_STRUCT {
  LIS_INT n;
  LIS_SCALAR* value;
} * LIS_VECTOR;

/* A matrix under construction keeps its entries as (row, column, value) triplets; assembling
 * turns them into the compressed rows ptr/index/value (columns ascending within a row). */
typedef struct LIS_MATRIX_STRUCT {
  LIS_INT n;   /* rows (and columns) */
  LIS_INT nnz; /* stored entries after assembly */
  LIS_INT matrix_type;
  LIS_INT is_assembled;
  LIS_INT* ptr;   /* n + 1 row starts */
  LIS_INT* index; /* column of each stored entry */
  LIS_SCALAR* value;
  LIS_INT pending; /* triplets set since the size was set */
  LIS_INT pending_capacity;
  LIS_INT* pending_row;
  LIS_INT* pending_col;
  LIS_SCALAR* pending_value;
} * LIS_MATRIX;

#define LIS_SOLVER_OPTION_LOG 16
typedef struct LIS_SOLVER_STRUCT {
  LIS_INT maxiter;      /* default 1000 */
  LIS_REAL tol;         /* relative residual reduction, default 1e-12 */
  LIS_INT initx_zeros;  /* 1 (default): start from zero; 0: from the given x */
  LIS_INT iter;         /* iterations of the last solve */
  LIS_REAL resid;       /* relative residual of the last solve */
  LIS_INT option_count; /* options accepted so far (their texts below, the first 16) */
  char options[LIS_SOLVER_OPTION_LOG][64];
} * LIS_SOLVER;

LIS_INT lis_vector_create(LIS_Comm comm, LIS_VECTOR* vector);
/* Gives the vector local_n zero entries (global_n is ignored). */
LIS_INT lis_vector_set_size(LIS_VECTOR vector, LIS_INT local_n, LIS_INT global_n);
/* Inserts (mode 0) or adds (1) the value at index i; an index outside the vector: status 1. */
LIS_INT lis_vector_set_value(LIS_INT mode, LIS_INT i, LIS_SCALAR value, LIS_VECTOR vector);
/* Copies count entries from start into values; a range outside the vector: status 1. */
LIS_INT lis_vector_get_values(LIS_VECTOR vector, LIS_INT start, LIS_INT count, LIS_SCALAR values[]);
LIS_INT lis_vector_destroy(LIS_VECTOR vector);

LIS_INT lis_matrix_create(LIS_Comm comm, LIS_MATRIX* matrix);
/* Sets the order and empties the matrix (entries, compressed rows), so it can be filled anew. */
LIS_INT lis_matrix_set_size(LIS_MATRIX matrix, LIS_INT local_n, LIS_INT global_n);
/* Only LIS_MATRIX_CSR (1) is known; any other type: status 5. */
LIS_INT lis_matrix_set_type(LIS_MATRIX matrix, LIS_INT type);
/* Inserts A(i, j) (mode 0; set twice, the last value counts); outside the order or after assembly:
 * status 1, other modes 5. */
LIS_INT lis_matrix_set_value(LIS_INT mode, LIS_INT i, LIS_INT j, LIS_SCALAR value,
                             LIS_MATRIX matrix);
LIS_INT lis_matrix_assemble(LIS_MATRIX matrix);
LIS_INT lis_matrix_destroy(LIS_MATRIX matrix);

LIS_INT lis_solver_create(LIS_SOLVER* solver);
/*
 * One option "-name value": "-print none", "-scale none", "-p none", "-maxiter N", "-tol X",
 * "-initx_zeros 0|1". Any other option or value: status 1 (LIS_ILL_OPTION), nothing changed.
 */
LIS_INT lis_solver_set_option(const char* text, LIS_SOLVER solver);
/*
 * Solves A x = b by BiCG without preconditioning, from x (or from zero with initx_zeros 1).
 * Stops with 0 when |b - A x|_2 <= tol |b - A x0|_2 (at once when the first residual is zero),
 * with LIS_MAXITER after maxiter iterations and with LIS_BREAKDOWN when a BiCG denominator
 * vanishes or a value is not finite. Sizes that do not match or an unassembled matrix: status 1.
 */
LIS_INT lis_solve(LIS_MATRIX A, LIS_VECTOR b, LIS_VECTOR x, LIS_SOLVER solver);
LIS_INT lis_solver_destroy(LIS_SOLVER solver);

#ifdef __cplusplus
}
#endif

#endif
