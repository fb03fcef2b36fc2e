// Helpers shared by the builders of the method catalogue.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "quarbel_solvers/gbode/tableau.hpp"

namespace quarbel_solvers::gbode::tableau_data::build {

// One non-zero entry (i, j) of a Butcher matrix, indices from 0.
struct Entry {
  std::size_t i;
  std::size_t j;
  double v;
};

// The start of every builder: an empty record with its sizes, orders, scale and flag.
Tableau start(std::size_t stages, std::int32_t order, std::int32_t order_embedded,
              double err_scale, bool richardson);

// The full s x s row-major matrix holding ENTRIES and zeros elsewhere.
std::vector<double> matrix(std::size_t s, std::initializer_list<Entry> entries);

// Stops the program when a dense-output list W holds fewer than S weights.
void require_weights(std::span<const double> w, std::size_t s, const char* function);

// sum_k coef[k] x^k by Horner's rule from the highest coefficient.
inline double horner(std::span<const double> coef, double x) {
  double p = 0.0;
  for (std::size_t k = coef.size(); k-- > 0;) p = p * x + coef[k];
  return p;
}

// w_j(theta) = sum_k d[j*K + k] theta^k, k < K, by Horner's rule, for S weights; a list W
// shorter than S stops the program with FUNCTION's name.
template <std::size_t S, std::size_t K>
void polynomial_weights(std::span<double> w, double theta, const std::array<double, S * K>& d,
                        const char* function) {
  if (w.size() < S) require_weights(w, S, function);  // the call only to report
  for (std::size_t j = 0; j < S; ++j) {
    const double* row = d.data() + j * K;
    double p = row[K - 1];
    for (std::size_t k = K - 1; k-- > 0;) p = p * theta + row[k];
    w[j] = p;
  }
}

}  // namespace quarbel_solvers::gbode::tableau_data::build
