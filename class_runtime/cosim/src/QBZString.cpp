/*
 * Duplicates C texts into new[] or malloc storage; the std::string overloads pass c_str() on to
 * the pointer ones, so both kinds share one null and length rule.
 */
#include "qbz/QBZString.hpp"

#include <cstdlib>
#include <cstring>

#include "qbz/log.hpp"

namespace qbz {

char* allocateAndCopyString(const char* text) {
  if (text == nullptr) text = "";
  const std::size_t n = std::strlen(text);
  char* copy = new char[n + 1];
  // The extra byte carries the terminating NUL, so an empty text still takes one byte.
  std::memcpy(copy, text, n + 1);
  return copy;
}

char* allocateAndCopyString(const std::string& text) { return allocateAndCopyString(text.c_str()); }

char* mallocAndCopyString(const char* text) {
  if (text == nullptr) text = "";
  const std::size_t n = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy == nullptr) {
    Log::Internal::Error("Out of memory", "mallocAndCopyString");
    return nullptr;
  }
  std::memcpy(copy, text, n + 1);
  return copy;
}

char* mallocAndCopyString(const std::string& text) { return mallocAndCopyString(text.c_str()); }

}  // namespace qbz
