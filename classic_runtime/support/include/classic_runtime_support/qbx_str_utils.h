/*
 * Text helpers: escaping for quoted output and printf-style formatting into reference-counted
 * blocks (released with qbx_rc_release).
 */
#ifndef CLASSIC_RUNTIME_SUPPORT_QBX_STR_UTILS_H
#define CLASSIC_RUNTIME_SUPPORT_QBX_STR_UTILS_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The length of the escaped text (without its zero byte). Escaped are the characters 7, 8, 11,
 * 12, the double quote and the backslash, and with escapeLineBreaks also 10 and 13; each becomes a
 * backslash and a, b, n, v, f, r, '"' or '\\'. Sets *needsEscape to 1 when at least one character
 * needs an escape and leaves it untouched otherwise.
 */
size_t qbx__escapedStringLength(const char* text, int escapeLineBreaks, int* needsEscape);
/* A new escaped text in a block of the table's alloc_data slot, or NULL when the text is empty
 * or needs no escape (the caller then uses the text it has). */
char* qbx__escapedString(const char* text, int escapeLineBreaks);
/* Formats into a new zero-terminated text (alloc_data block) stored in *result and returns its
 * length; when formatting fails *result is NULL and the negative length is returned. */
int GC_vasprintf(char** result, const char* format, va_list args);
int GC_asprintf(char** result, const char* format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
