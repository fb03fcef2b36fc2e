/*
 * Reference-counted blocks: a 64-bit signed count followed by the payload. Every pointer handed
 * out points at the payload; the count lies in the 8 bytes before it. A new block has count 1;
 * the count -1 marks a persistent block, which retain and release never change and never free.
 * Counts are plain integers: a block is used by one thread at a time.
 *
 * The allocating functions never return NULL: exhausted memory (or a size whose block would not
 * fit in the address space) calls kvt_do_out_of_memory, which does not return.
 */
#ifndef CLASSIC_RUNTIME_SUPPORT_QBX_RC_H
#define CLASSIC_RUNTIME_SUPPORT_QBX_RC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QBX_HIDDEN __attribute__((visibility("hidden")))

/* Block of size + 8 bytes, count 1, payload not cleared. */
QBX_HIDDEN void* qbx_rc_alloc(size_t size);
/* Block of size + 8 bytes, count 1, payload cleared. */
QBX_HIDDEN void* qbx_rc_alloc_zero(size_t size);
/* Reference-counted copy of a zero-terminated text (length + 9 bytes); NULL is copied as "". */
QBX_HIDDEN char* qbx_rc_strdup(const char* text);
/* Adds 1 to the count unless p is NULL or persistent; returns p. */
QBX_HIDDEN void* qbx_rc_retain(void* p);
/* Subtracts 1 unless p is NULL or persistent; frees the whole block when the count becomes 0. */
QBX_HIDDEN void qbx_rc_release(void* p);
/* 1 when p is not NULL and its count is exactly 1, else 0. */
QBX_HIDDEN int qbx_rc_is_last(const void* p);

/* The count word of a block (for tests and diagnostics). */
static inline int64_t qbx_rc_count(const void* p) {
  int64_t count;
  __builtin_memcpy(&count, (const char*)p - sizeof count, sizeof count);
  return count;
}

#ifdef __cplusplus
}
#endif

#endif
