/*
 * The allocation table through which generated code, the classic objects and the runtime
 * allocate, and the typed allocators that forward to it. Blocks from slots 1 to 4 are
 * reference-counted (qbx_rc.h) and released with qbx_rc_release; allocation never returns NULL
 * (exhausted memory ends in kvt_do_out_of_memory).
 */
#ifndef CLASSIC_RUNTIME_SUPPORT_QBX_ALLOC_H
#define CLASSIC_RUNTIME_SUPPORT_QBX_ALLOC_H

#include <stddef.h>
#include <stdint.h>

#include "classic_runtime_support/qbx_rc.h"
#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Ten function pointers, in this slot order. */
typedef struct qbx_alloc_interface_t {
  void (*init)(void);                    /* 0: does nothing */
  void* (*alloc)(size_t size);           /* 1: zeroed rc block (may hold pointers) */
  void* (*alloc_data)(size_t size);      /* 2: zeroed rc block (pointer-free data) */
  void* (*alloc_string)(size_t size);    /* 3: zeroed rc block (string bytes) */
  char* (*strdup)(const char* text);     /* 4: rc copy of a text */
  int (*collect_a_little)(void);         /* 5: does nothing, returns 0 */
  void* (*malloc_uncollectable)(size_t); /* 6: zeroed plain memory, NULL for size 0 */
  void (*free_uncollectable)(void*);     /* 7: free */
  void* (*malloc_persistent)(size_t);    /* 8: malloc (persistent strings write count -1) */
  void (*free_persistent)(void*);        /* 9: free */
} qbx_alloc_interface_t;

/* The general table, and the one that asks for the reference-counting allocator explicitly
 * (same contents). Read-only. */
QBX_HIDDEN extern const qbx_alloc_interface_t qbx_alloc_interface;
QBX_HIDDEN extern const qbx_alloc_interface_t qbx_alloc_interface_rc;

/* Typed allocators: n elements (n widened to 64 bits before multiplying; a negative n or an
 * overflowing product counts as exhausted memory). */
double* real_alloc(int n);                       /* n x 8, alloc_data */
int32_t* integer_alloc(int n);                   /* n x 4, alloc_data */
int32_t* boolean_alloc(int n);                   /* n x 4, alloc_data */
qbx_string_t* string_alloc(int n);               /* n x 8, alloc */
int32_t* size_alloc(int n);                      /* n x 4, alloc */
int64_t* index_alloc(int n);                     /* n x 8, alloc */
void* generic_alloc(int n, size_t element_size); /* n x element_size, alloc */

#ifdef __cplusplus
}
#endif

#endif
