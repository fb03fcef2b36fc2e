/*
 * The calls of later SUNDIALS versions that the KINSOL solvers need, written with what SUNDIALS
 * 6.4 (the version this library builds against) offers. Every mapping lives here:
 *
 * - Context: `SUNContext_Create` takes the communicator as `void*`; no communicator is NULL.
 * - Error handler: SUNDIALS 6.4 has no handler stack on the context (`SUNContext_PushErrHandler`);
 *   each KINSOL memory takes one handler (`KINSetErrHandlerFn`), set right after `KINCreate`,
 *   that receives the error code, the module, the function and the text, but no file and no
 *   line. The attached forwarder hands the solvers' handlers an empty file and line 0.
 *   SUNDIALS 6.4 also passes warnings (code 99) to that handler, while later versions send them
 *   to the context's logger, never to the error handlers; the forwarder drops them.
 * - Error texts: `SUNGetErrMsg(code)` becomes `KINGetReturnFlagName(code)`, a text the caller
 *   frees.
 * - Dense LAPACK linear solver: `SUNLinSol_LapackDense` is not in this SUNDIALS build. The
 *   solver below has its interface and works over the `dgetrf_` / `dgetrs_` exports of the dense
 *   linear algebra library: LU factors in place in the dense matrix at set-up, pivots kept
 *   until the solve.
 */
#ifndef CLASSIC_EQUATION_SOLVERS_KINSOL_COMPAT_H
#define CLASSIC_EQUATION_SOLVERS_KINSOL_COMPAT_H

#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sundials/sundials_linearsolver.h>
#include <sundials/sundials_matrix.h>

#ifdef __cplusplus
extern "C" {

#endif

/* An error handler in the later form: (line, function, file, message, code, data, context). */
typedef void (*classic_kinsol_err_fn)(int line, const char* function, const char* file,
                                      const char* message, int code, void* data,
                                      SUNContext context);

/* A context without a communicator; 0 on success. */
int classic_kinsol_context_create(SUNContext* context);

/* Routes the KINSOL memory's errors (not its warnings) to handler(..., data, context); KINSOL's
 * return code, or KIN_MEM_FAIL. *slot gets what the forwarder reads: the caller frees it (free)
 * after the KINSOL memory. */
int classic_kinsol_push_err_handler(void* kinsol_mem, classic_kinsol_err_fn handler, void* data,
                                    SUNContext context, void** slot);

/* The name of a KINSOL return code, to be freed by the caller (NULL when none is known). */
char* classic_kinsol_err_msg(int code);

/* The dense LU linear solver over the LAPACK exports: NULL unless y is a serial vector and A a
 * square dense matrix of its length. */
SUNLinearSolver qbx_SUNLinSol_LapackDense(N_Vector y, SUNMatrix A, SUNContext context);

#ifdef __cplusplus
}
#endif

#endif
