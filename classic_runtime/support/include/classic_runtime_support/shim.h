/*
 * The protected-call bridge between the runtime and generated model code.
 *
 * Generated code signals a failed assertion or a runtime error by a non-local jump (longjmp) to a
 * jump frame whose address it finds in the calling thread's THREAD_DATA. Every call that the
 * runtime makes into generated code goes through one of the protected calls below: it installs a
 * frame, calls the model function and turns a jump out of the model code into the result -1.
 *
 * The bridge reads the positions of the three jumpers and of the error stage inside THREAD_DATA
 * from the exported qbw_td_off_* data at every call; it compiles no offset in. Thread data is
 * taken as an untyped pointer and must not be NULL in a protected call: a NULL one ends the
 * process through qbw_fatal("a protected call was made without thread data") (exit status 1).
 *
 * Error stages 1 to 4 install no frame: the call sets the stage, calls fn directly and restores
 * the stage, and a jump out of fn goes to the frame of an outer caller. For every other stage the
 * call installs its frame as the simulation jumper (and as the global jumper when none is
 * installed). On return, normal or after a jump, the thread data holds again exactly the values it
 * had before the call.
 *
 * The frames live on the caller's stack; nothing is allocated except by the message shims. Only the
 * C frames of the bridge lie between a frame and the model code it protects: callers must not let a
 * jump cross a C++ frame that owns resources (run the C++ work outside fn, or in fn before any
 * object with a destructor is alive).
 */
#ifndef CLASSIC_RUNTIME_SUPPORT_SHIM_H
#define CLASSIC_RUNTIME_SUPPORT_SHIM_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*qbw_fn)(void* data, void* td);
typedef int (*qbw_fn1)(void* data, void* td, uint64_t argument);
typedef int (*qbw_fn_ptr)(void* data, void* td, void* pointer);
typedef double (*qbw_fn_f64)(void* data, void* td);
typedef void (*qbw_residual_fn)(void* a1, void* a2, void* a3, void* a4);
typedef int (*qbw_residual_con_fn)(void* a1, void* a2, void* a3, void* a4);
typedef void (*qbw_data_fn)(void* argument);

/* fn(data, td); fn's result, -1 after a jump (a result of -1 of fn itself passes unchanged). */
int qbw_protected_call(qbw_fn fn, void* data, void* td, int32_t stage);
/* fn(data, td, argument); as qbw_protected_call. */
int qbw_protected_call1(qbw_fn1 fn, void* data, void* td, uint64_t argument, int32_t stage);
/* fn(data, td, pointer), for zero-crossing and relation arrays; as qbw_protected_call. */
int qbw_protected_call_zc(qbw_fn_ptr fn, void* data, void* td, void* pointer, int32_t stage);
/* A second entry point of qbw_protected_call_zc (the parameter-update callback and its mask). */
int qbw_protected_call_mask(qbw_fn_ptr fn, void* data, void* td, void* pointer, int32_t stage);
/* *out = fn(data, td); 0, or -1 after a jump with *out left unchanged. */
int qbw_protected_call_f64(qbw_fn_f64 fn, void* data, void* td, double* out, int32_t stage);
/* fn(a1, a2, a3, a4), its result unused; 0, or -1 after a jump. */
int qbw_protected_residual(qbw_residual_fn fn, void* a1, void* a2, void* a3, void* a4, void* td,
                           int32_t stage);
/* fn(a1, a2, a3, a4); its result with -1 turned into 1, or -1 after a jump: -1 always means that
 * the code jumped out. */
int qbw_protected_residual_con(qbw_residual_con_fn fn, void* a1, void* a2, void* a3, void* a4,
                               void* td, int32_t stage);
/* fn(argument); 0, or -1 after a jump. */
int qbw_protected_call_data(qbw_data_fn fn, void* argument, void* td, int32_t stage);
/* A second entry point of qbw_protected_call_data. */
int qbw_protected(qbw_data_fn fn, void* argument, void* td, int32_t stage);
/* fn(argument) under a frame installed as the global jumper only (whether or not one was set);
 * the simulation and language-runtime jumpers and the error stage are not touched. 0, or -1. */
int qbw_protected_global(qbw_data_fn fn, void* argument, void* td);

/* Quarbel_uriToFilename_impl(td, uri, NULL) under one frame installed as all three jumpers at
 * error stage 0; its file name text, or NULL after a jump. */
const char* qbw_uri_to_filename(void* td, const char* uri);

/*
 * Leaves the current model call by a non-local jump. Kind 1: the simulation frame, falling back
 * to the global and then the language-runtime frame; kind 2: the global frame, falling back to the
 * language-runtime frame. A frame registered through qbx_external_jump_buffer takes precedence.
 * Any other kind returns at once. NULL thread data ends the process through qbw_fatal("an
 * assertion fired outside a model call"), no frame through qbw_fatal("an assertion fired with no
 * jump buffer installed"); both exit with status 1.
 */
void qbw_jump(void* td, int kind);

/* Assertion from generated code: formats the message printf-style (the format itself when that
 * fails), reports it through qbw_assert_report (with the calling thread's record when td is NULL,
 * telling the reporter whether td was given) and then raises it through qbx_error_raise
 * (action 3; returns to the caller only if that returns) or jumps with the action as kind. */
void qbw_shim_assert_simulation(void* td, FILE_INFO info, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* As qbw_shim_assert_simulation; the equation-index list is not read. */
void qbw_shim_assert_simulation_withEquationIndexes(void* td, FILE_INFO info,
                                                    const int* equationIndexes, const char* format,
                                                    ...) __attribute__((format(printf, 4, 5)));
/* Assertion warning: formats and hands it to qbw_assert_warning_report; returns. */
void qbw_shim_assert_warning_simulation(FILE_INFO info, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void qbw_shim_assert_warning_simulation_withEquationIndexes(FILE_INFO info,
                                                            const int* equationIndexes,
                                                            const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* terminate(): formats and hands it to qbw_terminate_report; returns (terminate does not jump). */
void qbw_shim_terminate_simulation(FILE_INFO info, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/* The assertion shim in two halves, for forwarders that keep a variable argument list intact:
 * qbw_vshim_assert_report formats and reports (replacing *td by the calling thread's record when
 * it is NULL) and returns the action; after va_end the forwarder calls qbw_shim_assert_act, which
 * raises or jumps as qbw_shim_assert_simulation does. */
int qbw_vshim_assert_report(void** td, FILE_INFO info, const char* format, va_list args);
void qbw_shim_assert_act(void* td, int action);

/* The body of a variadic assertion entry point (td, info, format, ...): formats and reports while
 * the argument list is live, then raises or jumps after va_end. */
#define QBW_ASSERT_ENTRY_BODY(td, info, format)                                   \
  do {                                                                            \
    void* qbw_td_ = (td);                                                         \
    va_list qbw_args_;                                                            \
    va_start(qbw_args_, format);                                                  \
    int qbw_action_ = qbw_vshim_assert_report(&qbw_td_, info, format, qbw_args_); \
    va_end(qbw_args_);                                                            \
    qbw_shim_assert_act(qbw_td_, qbw_action_);                                    \
  } while (0)
void qbw_vshim_assert_warning_simulation(FILE_INFO info, const char* format, va_list args);
void qbw_vshim_terminate_simulation(FILE_INFO info, const char* format, va_list args);

/* Writes 32, 0, 8, 12, 16, 20, 24: the size of FILE_INFO and the offsets of its six fields. */
void qbw_file_info_layout(uint64_t out[7]);

/* The process's standard output stream. */
FILE* qbw_stdout(void);

#ifdef __cplusplus
}
#endif

#endif
