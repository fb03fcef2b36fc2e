/* Our stand-in for the classic simulation runtime libraries (see classic_runtime.h). */
#define _GNU_SOURCE
#include "classic_runtime/classic_runtime.h"

#include <pthread.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "classic_runtime_support/qbx_init.h"
#include "classic_runtime_support/qbx_rc.h"
#include "classic_runtime_support/shim.h"

/* ---- The shared empty counted string: count -1, length 0, zero byte. */

static struct {
  int64_t count;
  uint64_t length;
  char bytes[8];
} empty_string_block = {-1, 0, {0}};

qbx_string_t qbx_string_empty = &empty_string_block.length;

/* ---- Messages. */

static const char* const TYPE_NAMES[] = {"unknown", "info", "warning", "error", "assert", "debug"};

static const char* type_name(int type) {
  return type >= 0 && type <= 5 ? TYPE_NAMES[type] : "unknown";
}

/* LOG_STDOUT (1) and LOG_ASSERT (2) are active until the runtime says otherwise; the default
 * activity is the stream's switch, so that the two always agree. */
int qbx_useStream[QBX_LOG_STREAM_COUNT] = {0, 1, 1};
int qbx_showAllWarnings = 0;
/* Non-zero while deactivateLogging has silenced every stream (solver_services.h). */
int qbx_logging_muted = 0;

static int default_stream_active(int stream) {
  return stream >= 0 && stream < QBX_LOG_STREAM_COUNT && qbx_useStream[stream] != 0;
}

void (*qbx_message_sink)(int type, int stream, int indentNext, const char* text) = NULL;
int (*qbx_stream_active)(int stream) = default_stream_active;
void (*qbx_message_close_sink)(int stream) = NULL;

static int default_message(int type, int stream, int indentNext, const char* text, int subline,
                           const int* indexes, FILE_INFO info) {
  (void)subline;
  (void)indexes;
  (void)info;
  if (qbx_message_sink != NULL) {
    qbx_message_sink(type, stream, indentNext, text);
  } else {
    fprintf(stdout, "stream %d | %s | %s\n", stream, type_name(type), text);
    fflush(stdout);
  }
  return 0;
}

static void default_close(int stream) {
  if (qbx_message_close_sink != NULL) qbx_message_close_sink(stream);
}

qbx_message_fn messageFunction = default_message;
void (*messageClose)(int stream) = default_close;
void (*messageCloseWarning)(int stream) = default_close;

/* Formats into a malloc'd text; the format itself when formatting fails (copied), "" for a NULL
 * format; NULL only when memory is exhausted (the caller then shows message_or_format). */
static char* format_message(const char* format, va_list args) {
  if (format == NULL) return strdup("");
  va_list measure;
  va_copy(measure, args);
  int length = vsnprintf(NULL, 0, format, measure);
  va_end(measure);
  char* text = length < 0 ? NULL : malloc((size_t)length + 1);
  if (text == NULL) return strdup(format);
  vsnprintf(text, (size_t)length + 1, format, args);
  return text;
}

static const char* message_or_format(const char* text, const char* format) {
  return text != NULL ? text : format != NULL ? format : "";
}

static void emit(int type, int stream, int indentNext, const char* format, va_list args) {
  char* text = format_message(format, args);
  messageFunction(type, stream, indentNext, message_or_format(text, format), 0, NULL,
                  qbx_dummyFileInfo);
  free(text);
}

void va_infoStreamPrint(int stream, int indentNext, const char* format, va_list args) {
  if (!qbx_logging_muted && qbx_stream_active(stream)) emit(1, stream, indentNext, format, args);
}

/* Warnings are shown on active streams, and on every stream while all warnings are shown. */
void va_warningStreamPrint(int stream, int indentNext, const char* format, va_list args) {
  if (!qbx_logging_muted && (qbx_stream_active(stream) || qbx_showAllWarnings))
    emit(2, stream, indentNext, format, args);
}

void infoStreamPrint(int stream, int indentNext, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_infoStreamPrint(stream, indentNext, format, args);
  va_end(args);
}

void warningStreamPrint(int stream, int indentNext, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_warningStreamPrint(stream, indentNext, format, args);
  va_end(args);
}

/* ---- Errors. */

static _Thread_local char* pending_error = NULL;
static _Thread_local void* external_frame = NULL;

static THREAD_DATA* thread_data_or_current(THREAD_DATA* td) {
  if (td != NULL) return td;
  kvt_init_nogc();
  return pthread_getspecific(kvt_thread_data_key);
}

void qbx_error_set(THREAD_DATA* td, const char* message) {
  (void)td;
  char* copy = strdup(message != NULL ? message : "");
  free(pending_error);
  pending_error = copy;
}

const char* qbx_error_pending(void) {
  return pending_error;
}

/* The calling thread's last suppressed error, under a key whose destructor frees it when the
 * thread ends. */
static pthread_key_t suppressed_key;
static pthread_once_t suppressed_once = PTHREAD_ONCE_INIT;

static void make_suppressed_key(void) {
  pthread_key_create(&suppressed_key, free);
}

static void replace_suppressed(char* text) {
  pthread_once(&suppressed_once, make_suppressed_key);
  free(pthread_getspecific(suppressed_key));
  pthread_setspecific(suppressed_key, text);
}

int qbx_error_take(THREAD_DATA* td) {
  (void)td;
  if (pending_error == NULL) return 0;
  replace_suppressed(pending_error);
  pending_error = NULL;
  return 1;
}

const char* qbx_last_suppressed_error(void) {
  pthread_once(&suppressed_once, make_suppressed_key);
  return pthread_getspecific(suppressed_key);
}

void qbx_clear_last_suppressed_error(void) {
  replace_suppressed(NULL);
}

/* The text left pending by a raise that came without a message. */
static const char raised_without_message[] = "an error was raised without a message";

void qbx_error_raise(THREAD_DATA* td) {
  THREAD_DATA* current = thread_data_or_current(td);
  if (current != NULL && (uint32_t)current->error_stage - 1u <= 3u) {
    if (pending_error == NULL) qbx_error_set(current, raised_without_message);
    return;
  }
  qbx_error_throw(current);
}

void qbx_error_throw(THREAD_DATA* td) {
  td = thread_data_or_current(td);
  if (td != NULL && td->kvt_jumper != NULL) longjmp(*(jmp_buf*)td->kvt_jumper, 1);
  if (td != NULL && (td->sim_jumper != NULL || td->global_jumper != NULL ||
                     qbx_external_jump_buffer(td, 1) != NULL)) {
    qbw_jump(td, 1);
  }
  fprintf(stderr, "qbx_error_raise: an error was raised with no error frame installed: %s\n",
          pending_error != NULL ? pending_error : "(no message)");
  exit(1);
}

void* qbx_external_jump_buffer(void* td, int kind) {
  (void)td;
  return kind == 1 || kind == 2 ? external_frame : NULL;
}

void qbx_set_external_jump_buffer(void* frame) {
  external_frame = frame;
}

/* Reports the text as an error on LOG_STDOUT, leaves it pending and raises it. */
__attribute__((noreturn)) static void throw_text(THREAD_DATA* td, char* text, const char* format) {
  const char* message = message_or_format(text, format);
  if (!qbx_logging_muted) messageFunction(3, 1, 0, message, 0, NULL, qbx_dummyFileInfo);
  qbx_error_set(td, message);
  free(text);
  qbx_error_throw(td);
}

void va_throwStreamPrint(THREAD_DATA* td, const char* format, va_list args) {
  throw_text(td, format_message(format, args), format);
}

void throwStreamPrint(THREAD_DATA* td, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = format_message(format, args);
  va_end(args);
  throw_text(td, text, format);
}

/* ---- Assertion hooks. */

static void default_assert(THREAD_DATA* td, FILE_INFO info, const char* format, ...) {
  (void)info;
  va_list args;
  va_start(args, format);
  char* text = format_message(format, args);
  va_end(args);
  throw_text(td, text, format);
}

static void default_assert_warning(FILE_INFO info, const char* format, ...) {
  (void)info;
  va_list args;
  va_start(args, format);
  emit(2, 2, 0, format, args);
  va_end(args);
}

static void default_terminate(FILE_INFO info, const char* format, ...) {
  (void)info;
  va_list args;
  va_start(args, format);
  emit(1, 1, 0, format, args);
  va_end(args);
}

qbx_assert_fn qbx_assert = default_assert;
qbx_assert_warning_fn qbx_assert_warning = default_assert_warning;
qbx_assert_warning_fn qbx_terminate = default_terminate;

const FILE_INFO qbx_dummyFileInfo = {"", 0, 0, 0, 0, 0};

/* ---- Arrays. */

static void alloc_1d(base_array_s* array, int n, size_t element_size) {
  if (n < 0) n = 0;
  array->dimCount = 1;
  array->dimSizes = qbx_rc_alloc_zero(sizeof(int32_t));
  array->dimSizes[0] = n;
  array->elements = qbx_rc_alloc_zero((size_t)n * element_size);
  array->spareWord = 0;
}

void simple_alloc_1d_real_array(base_array_s* array, int n) {
  alloc_1d(array, n, sizeof(double));
}

void simple_alloc_1d_integer_array(base_array_s* array, int n) {
  alloc_1d(array, n, sizeof(int32_t));
}

void simple_alloc_1d_boolean_array(base_array_s* array, int n) {
  alloc_1d(array, n, sizeof(int32_t));
}

void simple_alloc_1d_string_array(base_array_s* array, int n) {
  alloc_1d(array, n, sizeof(qbx_string_t));
}

int64_t base_array_nr_of_elements(base_array_s array) {
  if (array.elements == NULL || array.dimSizes == NULL || array.dimCount < 1) return 0;
  int64_t count = 1;
  for (int32_t i = 0; i < array.dimCount; ++i) {
    int64_t size = array.dimSizes[i] > 0 ? array.dimSizes[i] : 0;
    if (size != 0 && count > INT64_MAX / size) return INT64_MAX;
    count *= size;
  }
  return count;
}

/* The array with exactly count elements in one dimension, the first ones kept. */
static void ensure_size(base_array_s* array, int64_t count, size_t element_size,
                        const char* name) {
  if (count < 0) count = 0;
  int64_t have = base_array_nr_of_elements(*array);
  if (have == count && array->dimCount == 1) return;
  /* Sizes are ints: a descriptor or a count beyond that range is refused. */
  int64_t largest = count > have ? count : have;
  if (largest > INT32_MAX)
    throwStreamPrint(NULL, "%s: %lld elements are too many", name, (long long)largest);
  base_array_s sized;
  alloc_1d(&sized, (int)count, element_size);
  int64_t keep = have < count ? have : count;
  if (keep > 0) memcpy(sized.elements, array->elements, (size_t)keep * element_size);
  qbx_array_release(array);
  *array = sized;
}

void real_array_ensure_size(base_array_s* array, int64_t count) {
  ensure_size(array, count, sizeof(double), "real_array_ensure_size");
}

void integer_array_ensure_size(base_array_s* array, int64_t count) {
  ensure_size(array, count, sizeof(int32_t), "integer_array_ensure_size");
}

void boolean_array_ensure_size(base_array_s* array, int64_t count) {
  ensure_size(array, count, sizeof(int32_t), "boolean_array_ensure_size");
}

/* The element slot, or an error for an index outside the array. */
static void* element_slot(base_array_s* array, int index, size_t element_size) {
  int64_t count = base_array_nr_of_elements(*array);
  if (index < 0 || index >= count) {
    throwStreamPrint(NULL, "array index %d out of bounds [0, %lld)", index, (long long)count);
  }
  return (char*)array->elements + (size_t)index * element_size;
}

void put_real_element(double value, int index, base_array_s* array) {
  *(double*)element_slot(array, index, sizeof(double)) = value;
}

void put_integer_element(int32_t value, int index, base_array_s* array) {
  *(int32_t*)element_slot(array, index, sizeof(int32_t)) = value;
}

void put_boolean_element(int32_t value, int index, base_array_s* array) {
  *(int32_t*)element_slot(array, index, sizeof(int32_t)) = value != 0;
}

void put_string_element(qbx_string_t value, int index, base_array_s* array) {
  qbx_string_t* slot = element_slot(array, index, sizeof(qbx_string_t));
  qbx_string_t old = *slot;
  *slot = qbx_rc_retain(value);
  qbx_rc_release(old);
}

void qbx_array_retain(base_array_s* array) {
  qbx_rc_retain(array->elements);
  qbx_rc_retain(array->dimSizes);
}

void qbx_array_release(base_array_s* array) {
  qbx_rc_release(array->elements);
  qbx_rc_release(array->dimSizes);
  memset(array, 0, sizeof *array);
}

void qbx_string_array_release(base_array_s* array) {
  /* The elements are released with the storage's last reference only. */
  if (array->elements != NULL && qbx_rc_is_last(array->elements)) {
    int64_t count = base_array_nr_of_elements(*array);
    qbx_string_t* strings = array->elements;
    for (int64_t i = 0; i < count; ++i) qbx_rc_release(strings[i]);
  }
  qbx_array_release(array);
}

/* ---- Nonlinear coupling pattern. */

NONLINEAR_PATTERN* allocNonlinearPattern(int32_t a, int32_t b, int32_t m) {
  if (a < 0 || b < 0 || m < 0) return NULL;
  NONLINEAR_PATTERN* pattern = calloc(1, sizeof *pattern);
  if (pattern == NULL) kvt_do_out_of_memory();
  pattern->varCount = a;
  pattern->equationCount = b;
  pattern->indexCount = m;
  pattern->varStarts = calloc((size_t)a + 1, sizeof(int32_t));
  pattern->equationStarts = calloc((size_t)b + 1, sizeof(int32_t));
  pattern->varIndices = calloc(m > 0 ? (size_t)m : 1, sizeof(int32_t));
  pattern->equationIndices = calloc(m > 0 ? (size_t)m : 1, sizeof(int32_t));
  if (!pattern->varStarts || !pattern->equationStarts || !pattern->varIndices ||
      !pattern->equationIndices) {
    kvt_do_out_of_memory();
  }
  return pattern;
}

void freeNonlinearPattern(NONLINEAR_PATTERN* pattern) {
  if (pattern == NULL) return;
  free(pattern->varStarts);
  free(pattern->equationStarts);
  free(pattern->varIndices);
  free(pattern->equationIndices);
  free(pattern);
}

/* ---- Resources. */

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void Quarbel_decode_uri_inplace(char* text) {
  char* w = text;
  for (const char* r = text; *r != '\0'; ++r) {
    int hi, lo;
    if (r[0] == '%' && (hi = hex_value(r[1])) >= 0 && (lo = hex_value(r[2])) >= 0) {
      *w++ = (char)(hi * 16 + lo);
      r += 2;
    } else {
      *w++ = *r;
    }
  }
  *w = '\0';
}

/* base + "/" + rest in a reference-counted block, rest decoded. */
static char* joined_path(const char* base, const char* rest) {
  size_t nb = strlen(base), nr = strlen(rest);
  char* path = qbx_rc_alloc(nb + 1 + nr + 1);
  memcpy(path, base, nb);
  path[nb] = '/';
  memcpy(path + nb + 1, rest, nr + 1);
  Quarbel_decode_uri_inplace(path + nb + 1);
  return path;
}

static int has_prefix(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

const char* Quarbel_uriToFilename_impl(THREAD_DATA* td, const char* uri, const char* resourcesDir) {
  if (has_prefix(uri, "file://")) {
    char* path = qbx_rc_strdup(uri + strlen("file://"));
    Quarbel_decode_uri_inplace(path);
    return path;
  }
  if (has_prefix(uri, "modelica://")) {
    const char* rest = uri + strlen("modelica://");
    if (*rest == '\0' || *rest == '/') throwStreamPrint(td, "Unsupported URI: %s", uri);
    if (resourcesDir != NULL) return joined_path(resourcesDir, rest);
    const char* home = getenv("QUARBELHOME");
    char* library = NULL;
    if (home == NULL || asprintf(&library, "%s/lib/quarbel", home) < 0) {
      throwStreamPrint(td, "Unsupported URI: %s", uri);
    }
    char* path = joined_path(library, rest);
    free(library);
    return path;
  }
  if (strstr(uri, "://") != NULL) throwStreamPrint(td, "Unsupported URI: %s", uri);
  return qbx_rc_strdup(uri);
}

/* ---- Time and process. */

void ModelicaInternal_getTime(int* ms, int* sec, int* min, int* hour, int* mday, int* mon,
                              int* year) {
  struct timeval now;
  gettimeofday(&now, NULL);
  struct tm local;
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  *ms = (int)(now.tv_usec / 1000);
  *sec = local.tm_sec;
  *min = local.tm_min;
  *hour = local.tm_hour;
  *mday = local.tm_mday;
  *mon = local.tm_mon + 1;
  *year = local.tm_year + 1900;
}

int ModelicaInternal_getpid(void) {
  return (int)getpid();
}

void printArrayElementName(char* buffer, int size, const char* name, const qbx_dimension_record* dims,
                           int64_t element, int derivative) {
  if (buffer == NULL || size <= 0) return;
  char subscripts[512] = "";
  const int64_t count = dims != NULL && dims->dimensions != NULL ? dims->dimensionCount : 0;
  if (count > 0) {
    /* Row-major: the last subscript runs fastest. */
    int64_t index[64];
    const int64_t n = count < 64 ? count : 64;
    int64_t rest = element;
    for (int64_t k = n - 1; k >= 0; --k) {
      const int64_t extent = dims->dimensions[k].size > 0 ? dims->dimensions[k].size : 1;
      index[k] = rest % extent;
      rest /= extent;
    }
    size_t used = 0;
    for (int64_t k = 0; k < n && used < sizeof subscripts; ++k) {
      const int w = snprintf(subscripts + used, sizeof subscripts - used, "%s%lld", k == 0 ? "[" : ",",
                             (long long)(index[k] + 1));
      if (w < 0) break;
      used += (size_t)w;
    }
    if (used < sizeof subscripts) snprintf(subscripts + used, sizeof subscripts - used, "]");
  }
  snprintf(buffer, (size_t)size, derivative ? "der(%s%s)" : "%s%s", name != NULL ? name : "", subscripts);
}
