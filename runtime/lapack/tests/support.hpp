// Fixtures for the dense linear algebra tests: matrices of chosen condition number built from
// reference LAPACK's orthogonal factors, and LAPACK's normalised residual ratios.
#pragma once

#include <ref_lapack/ref_lapack.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace lapack_test {

// LAPACK's test threshold for normalised residual ratios.
inline constexpr double threshold = 30.0;
// Relative machine precision used by the ratios (LAPACK's DLAMCH('E')).
inline constexpr double ulp = 0x1p-53;
// Condition numbers of LAPACK's test matrices: well conditioned, sqrt(0.1/eps), 0.1/eps.
inline const double cond_moderate = std::sqrt(0.1 / ulp);
inline const double cond_bad = 0.1 / ulp;

struct Mat {
  std::size_t m = 0, n = 0, ld = 0;
  std::vector<double> a;
  Mat() = default;
  Mat(std::size_t rows, std::size_t cols, std::size_t lead = 0)
      : m(rows), n(cols), ld(std::max<std::size_t>(lead ? lead : rows, 1)),
        a(std::max<std::size_t>(ld * cols, 1), 0.0) {}
  double& operator()(std::size_t i, std::size_t j) { return a[i + j * ld]; }
  double operator()(std::size_t i, std::size_t j) const { return a[i + j * ld]; }
};

inline int fi(std::size_t v) { return static_cast<int>(v); }

inline Mat random_matrix(std::size_t m, std::size_t n, std::mt19937_64& rng, double lo = -1.0,
                         double hi = 1.0) {
  std::uniform_real_distribution<double> u(lo, hi);
  Mat r(m, n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < m; ++i) r(i, j) = u(rng);
  return r;
}

// An m x k matrix with orthonormal columns (k <= m): Q of reference dgeqrf/dorgqr of a random
// matrix.
inline Mat random_orthonormal(std::size_t m, std::size_t k, std::mt19937_64& rng) {
  Mat q = random_matrix(m, k, rng);
  if (m == 0 || k == 0) return q;
  const auto& ref = ref_lapack::reference();
  std::vector<double> tau(k), work(std::max<std::size_t>(64 * m, 1));
  int M = fi(m), K = fi(k), ld = fi(q.ld), lwork = fi(work.size()), info = 0;
  ref.dgeqrf(&M, &K, q.a.data(), &ld, tau.data(), work.data(), &lwork, &info);
  ref.dorgqr(&M, &K, &K, q.a.data(), &ld, tau.data(), work.data(), &lwork, &info);
  return q;
}

// A = scale * U * diag(sigma) * V^T with singular values spread geometrically from 1 to 1/cond;
// columns listed in zero_cols are then set to zero.
inline Mat conditioned_matrix(std::size_t m, std::size_t n, double cond, double scale,
                              std::mt19937_64& rng,
                              const std::vector<std::size_t>& zero_cols = {}) {
  const std::size_t k = std::min(m, n);
  Mat a(m, n);
  if (k == 0) return a;
  Mat u = random_orthonormal(m, k, rng), v = random_orthonormal(n, k, rng);
  std::vector<double> sigma(k);
  for (std::size_t i = 0; i < k; ++i) {
    sigma[i] = k == 1 ? 1.0 : std::pow(cond, -static_cast<double>(i) / static_cast<double>(k - 1));
  }
  std::shuffle(sigma.begin(), sigma.end(), rng);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < m; ++i) {
      double s = 0.0;
      for (std::size_t l = 0; l < k; ++l) s += u(i, l) * sigma[l] * v(j, l);
      a(i, j) = s * scale;
    }
  for (std::size_t c : zero_cols)
    if (c < n)
      for (std::size_t i = 0; i < m; ++i) a(i, c) = 0.0;
  return a;
}

inline double norm1(const Mat& a) {
  double v = 0.0;
  for (std::size_t j = 0; j < a.n; ++j) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.m; ++i) s += std::fabs(a(i, j));
    v = std::max(v, s);
  }
  return v;
}

// C = A*B (plain triple loop, the independent truth for residuals).
inline Mat multiply(const Mat& a, const Mat& b) {
  Mat c(a.m, b.n);
  for (std::size_t j = 0; j < b.n; ++j)
    for (std::size_t l = 0; l < a.n; ++l) {
      const double f = b(l, j);
      for (std::size_t i = 0; i < a.m; ++i) c(i, j) += a(i, l) * f;
    }
  return c;
}

inline Mat transpose(const Mat& a) {
  Mat t(a.n, a.m);
  for (std::size_t j = 0; j < a.n; ++j)
    for (std::size_t i = 0; i < a.m; ++i) t(j, i) = a(i, j);
  return t;
}

inline Mat sub(const Mat& a, const Mat& b) {
  Mat c(a.m, a.n);
  for (std::size_t j = 0; j < a.n; ++j)
    for (std::size_t i = 0; i < a.m; ++i) c(i, j) = a(i, j) - b(i, j);
  return c;
}

// Rows r0.. r0+rows-1 and columns c0 .. c0+cols-1 as a new matrix.
inline Mat block(const Mat& a, std::size_t r0, std::size_t rows, std::size_t c0,
                 std::size_t cols) {
  Mat b(rows, cols);
  for (std::size_t j = 0; j < cols; ++j)
    for (std::size_t i = 0; i < rows; ++i) b(i, j) = a(r0 + i, c0 + j);
  return b;
}

// ||B - A*X||_1 / (||A||_1 * ||X||_1 * eps), LAPACK's solve ratio (0 when all norms vanish).
inline double solve_ratio(const Mat& a, const Mat& x, const Mat& b) {
  const Mat r = sub(b, multiply(a, x));
  const double an = norm1(a), xn = norm1(x), rn = norm1(r);
  if (rn == 0.0) return 0.0;
  if (an == 0.0 || xn == 0.0) return 1.0 / ulp;
  return ((rn / an) / xn) / ulp;
}

// ||I - Q^T*Q||_1 / (m * eps) for the m x k Q.
inline double orthogonality_ratio(const Mat& q) {
  Mat g = multiply(transpose(q), q);
  for (std::size_t i = 0; i < g.m; ++i) g(i, i) -= 1.0;
  return q.m == 0 ? 0.0 : norm1(g) / (static_cast<double>(q.m) * ulp);
}

// Relative distance ||x - y||_1 / ||y||_1, 0 when both vanish.
inline double relative_distance(const Mat& x, const Mat& y) {
  const double d = norm1(sub(x, y)), yn = norm1(y);
  if (d == 0.0) return 0.0;
  return yn == 0.0 ? INFINITY : d / yn;
}

struct Kind {
  double cond;
  double scale;
  const char* name;
};

// Condition numbers 2, sqrt(0.1/eps), 0.1/eps at unit scale, and scalings near underflow and
// overflow.
inline std::vector<Kind> matrix_kinds() {
  return {{2.0, 1.0, "cond 2"},
          {cond_moderate, 1.0, "cond sqrt(0.1/eps)"},
          {cond_bad, 1.0, "cond 0.1/eps"},
          {2.0, 0x1p-960, "near underflow"},
          {2.0, 0x1p+960, "near overflow"}};
}

// Sizes 0 .. 50, 100 and 200.
inline std::vector<std::size_t> sizes() {
  std::vector<std::size_t> s;
  for (std::size_t n = 0; n <= 50; ++n) s.push_back(n);
  s.push_back(100);
  s.push_back(200);
  return s;
}

}  // namespace lapack_test
