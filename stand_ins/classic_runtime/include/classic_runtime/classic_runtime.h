/*
 * Our small layer in place of the classic simulation runtime libraries: the message streams, the
 * one-dimensional array helpers, error raising and taking, resource-URI resolution and the few
 * data that the classic runtime support objects and generated code use.
 *
 * Thread data is the THREAD_DATA of the records header; a NULL thread data stands for the calling
 * thread's record (kvt_thread_data_key). Errors leave through the thread's jump frames: the
 * language-runtime jumper first, then the bridge's frames (qbw_jump); with no frame at all the
 * process ends with exit status 1. A raise at error stages 1 to 4 leaves the error pending and
 * returns instead (qbx_error_raise).
 */
#ifndef CLASSIC_RUNTIME_CLASSIC_RUNTIME_H
#define CLASSIC_RUNTIME_CLASSIC_RUNTIME_H

#include <stdarg.h>
#include <stdint.h>

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Messages. Stream numbers are the runtime's log streams (LOG_STDOUT = 1, LOG_ASSERT = 2,
 * ...); message types 0 unknown, 1 info, 2 warning, 3 error, 4 assert, 5 debug. */

/*
 * The message function through which every message of this layer goes: (type, stream, open-block
 * flag, text, continuation flag, equation indexes or NULL, position). The default writes through
 * qbx_message_sink (below). The runtime may replace it and chain to the previous one.
 */
typedef int (*qbx_message_fn)(int type, int stream, int indentNext, const char* text, int subline,
                              const int* indexes, FILE_INFO info);
extern qbx_message_fn messageFunction;
/* Closes the block last opened on the stream; messageCloseWarning after a warning block. */
extern void (*messageClose)(int stream);
extern void (*messageCloseWarning)(int stream);

/*
 * Where the default message function delivers: (type, stream, open-block flag, text). NULL (the
 * default) writes "stream | type | text" lines on standard output; the runtime points it at its
 * log. Stream activity is asked of qbx_stream_active, which the runtime may replace as well
 * (default: LOG_STDOUT and LOG_ASSERT active, the rest not; warnings shown on active streams).
 */
extern void (*qbx_message_sink)(int type, int stream, int indentNext, const char* text);
extern int (*qbx_stream_active)(int stream);
extern void (*qbx_message_close_sink)(int stream);

/*
 * The stream switches that generated code reads directly: one int per log stream (57 streams,
 * non-zero: active) and the show-all-warnings switch. At load LOG_STDOUT (1) and LOG_ASSERT (2)
 * are on, everything else off. The runtime writes them from the calling thread's log mask
 * whenever it mutes or unmutes a system's logging; they are process-wide and unsynchronised.
 */
#define QBX_LOG_STREAM_COUNT 57
extern int qbx_useStream[QBX_LOG_STREAM_COUNT];
extern int qbx_showAllWarnings;

/* An info or warning line on an active stream; indentNext 1 opens a block on the stream. */
void infoStreamPrint(int stream, int indentNext, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void warningStreamPrint(int stream, int indentNext, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void va_infoStreamPrint(int stream, int indentNext, const char* format, va_list args);
void va_warningStreamPrint(int stream, int indentNext, const char* format, va_list args);
/* Reports the error text on LOG_STDOUT, keeps it as the thread's pending error and raises it by a
 * jump (qbx_error_throw); never returns. */
__attribute__((noreturn)) void throwStreamPrint(THREAD_DATA* td, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
__attribute__((noreturn)) void va_throwStreamPrint(THREAD_DATA* td, const char* format,
                                                   va_list args);

/* ---- Errors. */

/* Raises the thread's pending error. At error stages 1 to 4 (called directly, without a frame of
 * its own) the error stays pending, a marker text when none was set, and the call returns: the
 * caller takes it with qbx_error_take. At every other stage it leaves as qbx_error_throw. */
void qbx_error_raise(THREAD_DATA* td);
/* Raises the thread's pending error by a jump whatever the stage: to the language-runtime jumper
 * when one is installed, else through the bridge (qbw_jump kind 1). Without thread data or frame
 * it ends the process with exit status 1; it never returns. For callers that cannot go on. */
__attribute__((noreturn)) void qbx_error_throw(THREAD_DATA* td);
/* Takes the error left pending on the calling thread (by throwStreamPrint or qbx_error_set);
 * 1 when there was one, else 0. The text taken becomes the thread's last suppressed error. */
int qbx_error_take(THREAD_DATA* td);
/* The text of the last error qbx_error_take took on the calling thread (an error the caller
 * recovered from), or NULL; valid until the next take or clear on this thread. Kept per thread:
 * another thread's take never frees a text this thread is reading. */
const char* qbx_last_suppressed_error(void);
/* Forgets the calling thread's last suppressed error. */
void qbx_clear_last_suppressed_error(void);
/* Leaves an error pending on the calling thread without raising it (the text is copied). */
void qbx_error_set(THREAD_DATA* td, const char* message);
/* The text of the calling thread's pending error, or NULL. Valid until it is taken or replaced. */
const char* qbx_error_pending(void);

/* The jump frame registered for the calling thread (for every jump kind 1 and 2), or NULL. */
void* qbx_external_jump_buffer(void* td, int kind);
/* Registers (or, with NULL, removes) the calling thread's external jump frame (a jmp_buf). */
void qbx_set_external_jump_buffer(void* frame);

/* Assertion hooks (thread data, position, format, ...). The defaults report through the message
 * function: qbx_assert as an error that it then raises, qbx_assert_warning as a warning,
 * qbx_terminate as an info. The FMU set-up points them at the runtime's forwarders. */
typedef void (*qbx_assert_fn)(THREAD_DATA* td, FILE_INFO info, const char* format, ...);
typedef void (*qbx_assert_warning_fn)(FILE_INFO info, const char* format, ...);
extern qbx_assert_fn qbx_assert;
extern qbx_assert_warning_fn qbx_assert_warning;
extern qbx_assert_warning_fn qbx_terminate;
/* A position that names nothing: file name "" and zeros. */
extern const FILE_INFO qbx_dummyFileInfo;

/* ---- Arrays (base_array_s of the records header: one dimension here). Storage is a
 * reference-counted block of the classic runtime support (qbx_rc); string arrays hold counted
 * strings and keep a reference of their own to each element. */

void simple_alloc_1d_real_array(base_array_s* array, int n);
void simple_alloc_1d_integer_array(base_array_s* array, int n);
void simple_alloc_1d_boolean_array(base_array_s* array, int n);
void simple_alloc_1d_string_array(base_array_s* array, int n);
/* Leaves the array with exactly count elements (a negative count taken as 0) in one dimension,
 * keeping the values of the first ones; new ones are 0. A count, or an element count of the
 * array, beyond the int range raises an error (throwStreamPrint) and leaves the array alone. */
void real_array_ensure_size(base_array_s* array, int64_t count);
void integer_array_ensure_size(base_array_s* array, int64_t count);
void boolean_array_ensure_size(base_array_s* array, int64_t count);
/* Store element index (from 0); an index outside the array raises an error (throwStreamPrint). */
void put_real_element(double value, int index, base_array_s* array);
void put_integer_element(int32_t value, int index, base_array_s* array);
void put_boolean_element(int32_t value, int index, base_array_s* array);
void put_string_element(qbx_string_t value, int index, base_array_s* array);
/* Drop the array's storage (one reference) and clear the descriptor. */
void qbx_array_release(base_array_s* array);
void qbx_string_array_release(base_array_s* array);
/* Adds a reference to the array's storage. */
void qbx_array_retain(base_array_s* array);
/* The element count: product of max(size, 0) over the sizes; 0 for an absent array. */
int64_t base_array_nr_of_elements(base_array_s array);

/* ---- Nonlinear coupling pattern: four index arrays of a + 1, b + 1, m and m elements. */
typedef struct NONLINEAR_PATTERN {
  int32_t varCount;
  int32_t equationCount;
  int32_t indexCount;
  int32_t* varStarts;       /* a + 1 */
  int32_t* equationStarts;  /* b + 1 */
  int32_t* varIndices;      /* m */
  int32_t* equationIndices; /* m */
} NONLINEAR_PATTERN;
NONLINEAR_PATTERN* allocNonlinearPattern(int32_t a, int32_t b, int32_t m);
void freeNonlinearPattern(NONLINEAR_PATTERN* pattern);

/* ---- Resources. */

/*
 * The file name that a URI stands for, as a new text in a reference-counted block (release it
 * with qbx_rc_release): "file://" + path gives the decoded path; "modelica://Package/path" gives
 * <resources>/Package/path when resourcesDir is given, else <QUARBELHOME>/lib/quarbel/Package/path;
 * a text without a scheme is returned as it is. Any other scheme, or a modelica URI without a
 * package, raises "Unsupported URI: %s" (throwStreamPrint).
 */
const char* Quarbel_uriToFilename_impl(THREAD_DATA* td, const char* uri, const char* resourcesDir);
/* Decodes %XX escapes of the text in place; an incomplete escape is kept as it is. */
void Quarbel_decode_uri_inplace(char* text);

/* ---- Time and process. */

/* Milliseconds, seconds, minutes, hours, day of month, month (1..12) and year of the local time. */
void ModelicaInternal_getTime(int* ms, int* sec, int* min, int* hour, int* mday, int* mon,
                              int* year);
int ModelicaInternal_getpid(void);

/* The shared empty counted string (persistent: count -1, length 0). */
extern qbx_string_t qbx_string_empty;

/* ---- Element names. */

/* The dimensions of a possibly array-valued variable, as its information record begins. */
typedef struct qbx_dimension_record {
  int64_t dimensionCount; /* 0 for a scalar */
  const DIMENSION_INFO* dimensions;
} qbx_dimension_record;

/*
 * Writes the name of element `element` (from 0, row-major) of the variable `name` into buffer
 * (size bytes, always terminated, cut when too long): "x" for a scalar, "x[2,3]" for an element
 * (subscripts from 1), "der(x[2])" with derivative 1.
 */
void printArrayElementName(char* buffer, int size, const char* name, const qbx_dimension_record* dims,
                           int64_t element, int derivative);

#ifdef __cplusplus
}
#endif

#endif
