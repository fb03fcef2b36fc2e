// Checks of implicit Runge-Kutta records shared by the tests of the singly implicit methods and
// firk7: the characteristic polynomial of A with each coefficient's rounding sensitivity, and
// the stability function.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <vector>

#include "quarbel_solvers/gbode/tableau.hpp"

namespace gbode_test {

using quad = __float128;

inline quad qabs_q(quad x) {
  return x < 0 ? -x : x;
}

// The coefficients of det(zI - A) in __float128 (Faddeev-LeVerrier), lowest power first, and for
// each the rounding sensitivity sum |a_ij dc_k/da_ij|: for the coefficient of z^(s-m) it is at
// most m times the sum of the principal permanents of order m of |A|.
inline void characteristic(const std::vector<double>& a, std::size_t s, std::vector<quad>& coef,
                    std::vector<quad>& sens) {
  coef.assign(s + 1, 0);
  coef[s] = 1;
  std::vector<quad> m(s * s, 0), am(s * s, 0);
  for (std::size_t k = 1; k <= s; ++k) {
    for (std::size_t i = 0; i < s; ++i) {
      for (std::size_t j = 0; j < s; ++j) {
        quad sum = 0;
        for (std::size_t l = 0; l < s; ++l) sum += static_cast<quad>(a[i * s + l]) * m[l * s + j];
        am[i * s + j] = sum;
      }
    }
    for (std::size_t i = 0; i < s; ++i) am[i * s + i] += coef[s - k + 1];
    m = am;  // M_k = A M_(k-1) + c_(s-k+1) I
    quad tr = 0;
    for (std::size_t i = 0; i < s; ++i) {
      for (std::size_t l = 0; l < s; ++l) tr += static_cast<quad>(a[i * s + l]) * m[l * s + i];
    }
    coef[s - k] = -tr / static_cast<quad>(k);
  }
  sens.assign(s + 1, 0);
  // Principal permanents of |A| by subsets and permutations (s <= 8).
  std::vector<std::size_t> idx;
  for (unsigned mask = 1; mask < (1u << s); ++mask) {
    idx.clear();
    for (std::size_t i = 0; i < s; ++i) {
      if (mask & (1u << i)) idx.push_back(i);
    }
    std::vector<std::size_t> perm(idx);
    quad per = 0;
    do {
      quad p = 1;
      for (std::size_t k = 0; k < idx.size(); ++k) p *= qabs_q(a[idx[k] * s + perm[k]]);
      per += p;
    } while (std::next_permutation(perm.begin(), perm.end()));
    sens[s - idx.size()] += static_cast<quad>(idx.size()) * per;
  }
}

// R(z) = 1 + z b^T (I - zA)^-1 1 in long double.
inline std::complex<long double> stability_function(
    const quarbel_solvers::gbode::tableau::Tableau& t, std::complex<long double> z) {
  using cplx = std::complex<long double>;
  const std::size_t s = t.stages;
  // Solve (I - zA) x = 1 by Gaussian elimination with partial pivoting.
  std::vector<cplx> m(s * s), x(s, cplx(1));
  for (std::size_t i = 0; i < s; ++i) {
    for (std::size_t j = 0; j < s; ++j) {
      m[i * s + j] = (i == j ? cplx(1) : cplx(0)) - z * static_cast<long double>(t.a[i * s + j]);
    }
  }
  for (std::size_t k = 0; k < s; ++k) {
    std::size_t p = k;
    for (std::size_t i = k + 1; i < s; ++i) {
      if (std::abs(m[i * s + k]) > std::abs(m[p * s + k])) p = i;
    }
    for (std::size_t j = 0; j < s; ++j) std::swap(m[k * s + j], m[p * s + j]);
    std::swap(x[k], x[p]);
    for (std::size_t i = k + 1; i < s; ++i) {
      const cplx f = m[i * s + k] / m[k * s + k];
      for (std::size_t j = k; j < s; ++j) m[i * s + j] -= f * m[k * s + j];
      x[i] -= f * x[k];
    }
  }
  for (std::size_t k = s; k-- > 0;) {
    for (std::size_t j = k + 1; j < s; ++j) x[k] -= m[k * s + j] * x[j];
    x[k] /= m[k * s + k];
  }
  cplx sum = 0;
  for (std::size_t j = 0; j < s; ++j) sum += static_cast<long double>(t.b[j]) * x[j];
  return cplx(1) + z * sum;
}

}  // namespace gbode_test
