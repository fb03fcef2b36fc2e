// Argument checks and option decoding shared by the routines of the library.
#pragma once

#include <quarbel_lapack/conventions.hpp>

#include <cstddef>
#include <string_view>

namespace quarbel_lapack::detail {

// The option byte: the first byte folded to upper case, a blank for an empty string.
inline char option(std::string_view s) {
  if (s.empty()) return ' ';
  char c = s.front();
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return c;
}

// True when a view of `size` elements holds an m x n matrix with leading dimension ld >= m,
// computed without overflow: (n - 1)*ld + m <= size.
inline bool holds(std::size_t size, std::size_t m, std::size_t n, std::size_t ld) {
  if (m == 0 || n == 0) return true;
  if (ld < m || size < m) return false;
  return n - 1 <= (size - m) / ld;
}

// sum = a + b; false when the sum does not fit in 64 bits.
inline bool add_fits(std::size_t a, std::size_t b, std::size_t& sum) {
  sum = a + b;
  return sum >= a;
}

}  // namespace quarbel_lapack::detail
