/* The protected-call bridge (see shim.h). C, because the non-local jumps cross these frames. */
#include "classic_runtime_support/shim.h"

#include <pthread.h>
#include <setjmp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_init.h"
#include "quarbel_simulation_runtime/support.h"

/* ---- The runtime's reporters. The bridge refers to them weakly, so that a classic program
 * links the bridge without the runtime: where the runtime is linked they answer, elsewhere the
 * fallbacks below do (messages through the classic runtime's message function, the thread's
 * record from kvt_thread_data_key, the actions of the stage table in support.h). */
#pragma weak qbw_assert_report
#pragma weak qbw_assert_warning_report
#pragma weak qbw_terminate_report
#pragma weak qbw_fatal
#pragma weak qbw_thread_data

/* The thread-data offsets are those of the records header, which the runtime also publishes as
 * qbw_td_off_*; taking them from the header keeps the bridge free of the runtime's objects. */
#define qbw_td_off_kvt_jumper ((uint64_t)offsetof(THREAD_DATA, kvt_jumper))
#define qbw_td_off_global_jumper ((uint64_t)offsetof(THREAD_DATA, global_jumper))
#define qbw_td_off_sim_jumper ((uint64_t)offsetof(THREAD_DATA, sim_jumper))
#define qbw_td_off_error_stage ((uint64_t)offsetof(THREAD_DATA, error_stage))

__attribute__((noreturn)) static void fatal(const char* message) {
  if (qbw_fatal != NULL) qbw_fatal(message);
  fprintf(stderr, "%s\n", message);
  exit(1);
}

static THREAD_DATA* thread_data(void) {
  if (qbw_thread_data != NULL) return qbw_thread_data();
  kvt_init_nogc();
  return pthread_getspecific(kvt_thread_data_key);
}

static int32_t assert_report(THREAD_DATA* td, int32_t given, const FILE_INFO* position,
                             const char* message) {
  if (qbw_assert_report != NULL) return qbw_assert_report(td, given, position, message);
  messageFunction(3, 2, 0, message != NULL ? message : "", 0, NULL, *position);
  qbx_error_set(td, message);
  if (td == NULL) return 3;
  const int32_t stage = td->error_stage;
  return stage >= 1 && stage <= 4 ? 3 : stage == 5 || stage == 6 ? 2 : 1;
}

static void assert_warning_report(const FILE_INFO* position, const char* message) {
  if (qbw_assert_warning_report != NULL) {
    qbw_assert_warning_report(position, message);
  } else if (qbx_stream_active(2) || qbx_showAllWarnings) {
    messageFunction(2, 2, 0, message != NULL ? message : "", 0, NULL, *position);
  }
}

static void terminate_report(const FILE_INFO* position, const char* message) {
  if (qbw_terminate_report != NULL) {
    qbw_terminate_report(position, message);
  } else {
    messageFunction(1, 1, 0, message != NULL ? message : "", 0, NULL, *position);
  }
}

/* ---- Thread-data fields at the published byte offsets. */

static void* load_ptr(void* td, uint64_t offset) {
  void* value;
  memcpy(&value, (char*)td + offset, sizeof value);
  return value;
}

static void store_ptr(void* td, uint64_t offset, void* value) {
  memcpy((char*)td + offset, &value, sizeof value);
}

static int32_t load_stage(void* td, uint64_t offset) {
  int32_t value;
  memcpy(&value, (char*)td + offset, sizeof value);
  return value;
}

static void store_stage(void* td, uint64_t offset, int32_t value) {
  memcpy((char*)td + offset, &value, sizeof value);
}

/* A protected call without thread data is a caller error that would otherwise crash. */
static inline void require_thread_data(void* td) {
  if (td == NULL) fatal("a protected call was made without thread data");
}

/* Stages 1 to 4 run without a frame of their own. */
static int is_frameless_stage(int32_t stage) {
  return (uint32_t)stage - 1u <= 3u;
}

/* ---- One description of the model call, so that a single framed runner serves every entry.
 * Entry points set only the fields of their kind: clearing the whole record would cost more than
 * the frameless call itself. */

enum call_kind {
  CALL_PLAIN,
  CALL_ARG,
  CALL_PTR,
  CALL_F64,
  CALL_RESIDUAL,
  CALL_RESIDUAL_CON,
  CALL_DATA,
};

typedef struct model_call {
  enum call_kind kind;
  union {
    qbw_fn plain;
    qbw_fn1 arg;
    qbw_fn_ptr ptr;
    qbw_fn_f64 f64;
    qbw_residual_fn residual;
    qbw_residual_con_fn residual_con;
    qbw_data_fn data;
  } fn;
  void* data;
  void* td;
  uint64_t argument;
  void* pointer;
  double* out;
  void* a[4];
} model_call;

/* Inlined into each entry point, where the kind is a constant and the switch folds away. */
static inline __attribute__((always_inline)) int invoke(const model_call* c) {
  switch (c->kind) {
    case CALL_PLAIN:
      return c->fn.plain(c->data, c->td);
    case CALL_ARG:
      return c->fn.arg(c->data, c->td, c->argument);
    case CALL_PTR:
      return c->fn.ptr(c->data, c->td, c->pointer);
    case CALL_F64: {
      /* out is written only once fn has returned: after a jump it keeps its value. */
      double value = c->fn.f64(c->data, c->td);
      *c->out = value;
      return 0;
    }
    case CALL_RESIDUAL:
      c->fn.residual(c->a[0], c->a[1], c->a[2], c->a[3]);
      return 0;
    case CALL_RESIDUAL_CON: {
      int r = c->fn.residual_con(c->a[0], c->a[1], c->a[2], c->a[3]);
      return r == -1 ? 1 : r;
    }
    case CALL_DATA:
      c->fn.data(c->data);
      return 0;
  }
  return 0;
}

/* Installs a frame as simulation jumper (and global jumper when none is set) around the call. */
static __attribute__((noinline)) int run_framed(void* td, int32_t stage, const model_call* c) {
  const uint64_t off_sim = qbw_td_off_sim_jumper;
  const uint64_t off_global = qbw_td_off_global_jumper;
  const uint64_t off_stage = qbw_td_off_error_stage;
  void* const prev_sim = load_ptr(td, off_sim);
  void* const prev_global = load_ptr(td, off_global);
  const int32_t prev_stage = load_stage(td, off_stage);
  jmp_buf frame;
  volatile int result = -1;
  if (setjmp(frame) == 0) {
    store_ptr(td, off_sim, &frame);
    if (prev_global == NULL) store_ptr(td, off_global, &frame);
    store_stage(td, off_stage, stage);
    result = invoke(c);
  }
  store_ptr(td, off_sim, prev_sim);
  store_ptr(td, off_global, prev_global);
  store_stage(td, off_stage, prev_stage);
  return result;
}

static inline __attribute__((always_inline)) int run(void* td, int32_t stage, const model_call* c) {
  require_thread_data(td);
  if (is_frameless_stage(stage)) {
    /* A jump out of fn goes to an outer caller's frame, which restores its own values. */
    const uint64_t off_stage = qbw_td_off_error_stage;
    const int32_t prev_stage = load_stage(td, off_stage);
    store_stage(td, off_stage, stage);
    int result = invoke(c);
    store_stage(td, off_stage, prev_stage);
    return result;
  }
  return run_framed(td, stage, c);
}

int qbw_protected_call(qbw_fn fn, void* data, void* td, int32_t stage) {
  model_call c;
  c.kind = CALL_PLAIN;
  c.fn.plain = fn;
  c.data = data;
  c.td = td;
  return run(td, stage, &c);
}

int qbw_protected_call1(qbw_fn1 fn, void* data, void* td, uint64_t argument, int32_t stage) {
  model_call c;
  c.kind = CALL_ARG;
  c.fn.arg = fn;
  c.data = data;
  c.td = td;
  c.argument = argument;
  return run(td, stage, &c);
}

int qbw_protected_call_zc(qbw_fn_ptr fn, void* data, void* td, void* pointer, int32_t stage) {
  model_call c;
  c.kind = CALL_PTR;
  c.fn.ptr = fn;
  c.data = data;
  c.td = td;
  c.pointer = pointer;
  return run(td, stage, &c);
}

int qbw_protected_call_mask(qbw_fn_ptr fn, void* data, void* td, void* pointer, int32_t stage) {
  return qbw_protected_call_zc(fn, data, td, pointer, stage);
}

int qbw_protected_call_f64(qbw_fn_f64 fn, void* data, void* td, double* out, int32_t stage) {
  model_call c;
  c.kind = CALL_F64;
  c.fn.f64 = fn;
  c.data = data;
  c.td = td;
  c.out = out;
  return run(td, stage, &c);
}

int qbw_protected_residual(qbw_residual_fn fn, void* a1, void* a2, void* a3, void* a4, void* td,
                           int32_t stage) {
  model_call c;
  c.kind = CALL_RESIDUAL;
  c.fn.residual = fn;
  c.td = td;
  c.a[0] = a1;
  c.a[1] = a2;
  c.a[2] = a3;
  c.a[3] = a4;
  return run(td, stage, &c);
}

int qbw_protected_residual_con(qbw_residual_con_fn fn, void* a1, void* a2, void* a3, void* a4,
                               void* td, int32_t stage) {
  model_call c;
  c.kind = CALL_RESIDUAL_CON;
  c.fn.residual_con = fn;
  c.td = td;
  c.a[0] = a1;
  c.a[1] = a2;
  c.a[2] = a3;
  c.a[3] = a4;
  return run(td, stage, &c);
}

int qbw_protected_call_data(qbw_data_fn fn, void* argument, void* td, int32_t stage) {
  model_call c;
  c.kind = CALL_DATA;
  c.fn.data = fn;
  c.data = argument;
  c.td = td;
  return run(td, stage, &c);
}

int qbw_protected(qbw_data_fn fn, void* argument, void* td, int32_t stage) {
  return qbw_protected_call_data(fn, argument, td, stage);
}

int qbw_protected_global(qbw_data_fn fn, void* argument, void* td) {
  require_thread_data(td);
  const uint64_t off_global = qbw_td_off_global_jumper;
  void* const prev_global = load_ptr(td, off_global);
  jmp_buf frame;
  volatile int result = -1;
  if (setjmp(frame) == 0) {
    store_ptr(td, off_global, &frame);
    fn(argument);
    result = 0;
  }
  store_ptr(td, off_global, prev_global);
  return result;
}

const char* qbw_uri_to_filename(void* td, const char* uri) {
  require_thread_data(td);
  const uint64_t off_kvt = qbw_td_off_kvt_jumper;
  const uint64_t off_sim = qbw_td_off_sim_jumper;
  const uint64_t off_global = qbw_td_off_global_jumper;
  const uint64_t off_stage = qbw_td_off_error_stage;
  void* const prev_kvt = load_ptr(td, off_kvt);
  void* const prev_sim = load_ptr(td, off_sim);
  void* const prev_global = load_ptr(td, off_global);
  const int32_t prev_stage = load_stage(td, off_stage);
  jmp_buf frame;
  const char* volatile result = NULL;
  if (setjmp(frame) == 0) {
    store_ptr(td, off_sim, &frame);
    store_ptr(td, off_global, &frame);
    store_ptr(td, off_kvt, &frame);
    store_stage(td, off_stage, 0);
    result = Quarbel_uriToFilename_impl((THREAD_DATA*)td, uri, NULL);
  }
  store_ptr(td, off_kvt, prev_kvt);
  store_ptr(td, off_sim, prev_sim);
  store_ptr(td, off_global, prev_global);
  store_stage(td, off_stage, prev_stage);
  return result;
}

void qbw_jump(void* td, int kind) {
  if (td == NULL) {
    fatal("an assertion fired outside a model call");
  }
  if (kind != 1 && kind != 2) return;
  void* frame = qbx_external_jump_buffer(td, kind);
  if (frame == NULL && kind == 1) frame = load_ptr(td, qbw_td_off_sim_jumper);
  if (frame == NULL) frame = load_ptr(td, qbw_td_off_global_jumper);
  if (frame == NULL) frame = load_ptr(td, qbw_td_off_kvt_jumper);
  if (frame == NULL) {
    fatal("an assertion fired with no jump buffer installed");
  }
  longjmp(*(jmp_buf*)frame, 1);
}

/* ---- Message shims. */

/* printf-style formatting into a new malloc'd text, or NULL. */
static char* qbw_vformat(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int length = vsnprintf(NULL, 0, format, measure);
  va_end(measure);
  if (length < 0) return NULL;
  char* text = malloc((size_t)length + 1);
  if (text == NULL) return NULL;
  vsnprintf(text, (size_t)length + 1, format, args);
  return text;
}

int qbw_vshim_assert_report(void** td, FILE_INFO info, const char* format, va_list args) {
  const int32_t given = *td != NULL;
  if (*td == NULL) *td = thread_data();
  char* text = qbw_vformat(format, args);
  int32_t action = assert_report((THREAD_DATA*)*td, given, &info, text ? text : format);
  free(text);
  return action;
}

void qbw_shim_assert_act(void* td, int action) {
  if (action == 3) {
    qbx_error_raise((THREAD_DATA*)td);
    return;
  }
  qbw_jump(td, action);
}

void qbw_shim_assert_simulation(void* td, FILE_INFO info, const char* format, ...) {
  QBW_ASSERT_ENTRY_BODY(td, info, format);
}

void qbw_shim_assert_simulation_withEquationIndexes(void* td, FILE_INFO info,
                                                    const int* equationIndexes, const char* format,
                                                    ...) {
  (void)equationIndexes;
  QBW_ASSERT_ENTRY_BODY(td, info, format);
}

void qbw_vshim_assert_warning_simulation(FILE_INFO info, const char* format, va_list args) {
  char* text = qbw_vformat(format, args);
  assert_warning_report(&info, text ? text : format);
  free(text);
}

void qbw_shim_assert_warning_simulation(FILE_INFO info, const char* format, ...) {
  va_list args;
  va_start(args, format);
  qbw_vshim_assert_warning_simulation(info, format, args);
  va_end(args);
}

void qbw_shim_assert_warning_simulation_withEquationIndexes(FILE_INFO info,
                                                            const int* equationIndexes,
                                                            const char* format, ...) {
  (void)equationIndexes;
  va_list args;
  va_start(args, format);
  qbw_vshim_assert_warning_simulation(info, format, args);
  va_end(args);
}

void qbw_vshim_terminate_simulation(FILE_INFO info, const char* format, va_list args) {
  char* text = qbw_vformat(format, args);
  terminate_report(&info, text ? text : format);
  free(text);
}

void qbw_shim_terminate_simulation(FILE_INFO info, const char* format, ...) {
  va_list args;
  va_start(args, format);
  qbw_vshim_terminate_simulation(info, format, args);
  va_end(args);
}

void qbw_file_info_layout(uint64_t out[7]) {
  out[0] = sizeof(FILE_INFO);
  out[1] = offsetof(FILE_INFO, sourceFile);
  out[2] = offsetof(FILE_INFO, firstLine);
  out[3] = offsetof(FILE_INFO, firstColumn);
  out[4] = offsetof(FILE_INFO, lastLine);
  out[5] = offsetof(FILE_INFO, lastColumn);
  out[6] = offsetof(FILE_INFO, readOnlyFlag);
}

FILE* qbw_stdout(void) {
  return stdout;
}
