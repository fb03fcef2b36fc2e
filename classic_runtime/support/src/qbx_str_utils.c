/* Text escaping and formatting (see qbx_str_utils.h). */
#include "classic_runtime_support/qbx_str_utils.h"

#include <stdio.h>

#include "classic_runtime_support/qbx_alloc.h"

/* The letter after the backslash for a character that needs an escape, else 0. */
static char escape_letter(char c, int escapeLineBreaks) {
  switch (c) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\v':
      return 'v';
    case '\f':
      return 'f';
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\n':
      return escapeLineBreaks ? 'n' : 0;
    case '\r':
      return escapeLineBreaks ? 'r' : 0;
    default:
      return 0;
  }
}

size_t qbx__escapedStringLength(const char* text, int escapeLineBreaks, int* needsEscape) {
  size_t length = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (escape_letter(*p, escapeLineBreaks) != 0) {
      length += 2;
      *needsEscape = 1;
    } else {
      length += 1;
    }
  }
  return length;
}

char* qbx__escapedString(const char* text, int escapeLineBreaks) {
  int needsEscape = 0;
  size_t length = qbx__escapedStringLength(text, escapeLineBreaks, &needsEscape);
  if (!needsEscape) return NULL;
  char* out = qbx_alloc_interface.alloc_data(length + 1);
  char* w = out;
  for (const char* p = text; *p != '\0'; ++p) {
    char letter = escape_letter(*p, escapeLineBreaks);
    if (letter != 0) {
      *w++ = '\\';
      *w++ = letter;
    } else {
      *w++ = *p;
    }
  }
  *w = '\0';
  return out;
}

int GC_vasprintf(char** result, const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int length = vsnprintf(NULL, 0, format, measure);
  va_end(measure);
  if (length < 0) {
    *result = NULL;
    return length;
  }
  *result = qbx_alloc_interface.alloc_data((size_t)length + 1);
  return vsnprintf(*result, (size_t)length + 1, format, args);
}

int GC_asprintf(char** result, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = GC_vasprintf(result, format, args);
  va_end(args);
  return length;
}
