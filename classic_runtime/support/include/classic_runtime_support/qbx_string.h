/*
 * Counted strings: reference-counted blocks (qbx_rc.h) whose payload is an unsigned 64-bit
 * length n, then n bytes, then a zero byte. The string pointer points at the length. The empty
 * string is always the shared persistent qbx_string_empty, never a new block.
 */
#ifndef CLASSIC_RUNTIME_SUPPORT_QBX_STRING_H
#define CLASSIC_RUNTIME_SUPPORT_QBX_STRING_H

#include <stddef.h>
#include <stdint.h>

#include "classic_runtime_support/qbx_rc.h"
#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Length n, zero byte set, the n bytes not initialised; n = 0 gives qbx_string_empty. */
qbx_string_t qbx_string_alloc(size_t n);
/* A copy of n bytes; n = 0 gives qbx_string_empty. */
qbx_string_t qbx_string_new_len(const void* bytes, size_t n);
/* A copy of a zero-terminated text; "" (and NULL) give qbx_string_empty. */
qbx_string_t qbx_string_new(const char* text);
/* A persistent string (count -1) in a block of 16 + length + 1 bytes from the table's
 * malloc_persistent slot; never freed. "" (and NULL) give qbx_string_empty. */
qbx_string_t qbx_string_new_persist(const char* text);
/* For i = 0 to n - 1: retain strings[i], store it in slots[i], release the slot's old string
 * (retain before release: storing a slot's own string is safe). NULL is stored as NULL. */
void qbx_string_slots_store(qbx_string_t* slots, const qbx_string_t* strings, int64_t n);
/* Releases the string of each of the n slots and sets the slot to NULL. */
void qbx_string_slots_release(qbx_string_t* slots, int64_t n);

/* The length of a counted string (NULL reads as ""). */
static inline uint64_t qbx_string_length(qbx_string_t s) {
  uint64_t length = 0;
  if (s != NULL) __builtin_memcpy(&length, s, sizeof length);
  return length;
}

/* The zero-terminated bytes of a counted string (NULL reads as ""). */
static inline const char* qbx_string_text(qbx_string_t s) {
  return s != NULL ? (const char*)s + sizeof(uint64_t) : "";
}

#ifdef __cplusplus
}
#endif

#endif
