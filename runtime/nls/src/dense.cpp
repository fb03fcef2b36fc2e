#include "quarbel_nls/dense.hpp"

#include <algorithm>
#include <cmath>
#include <minpack/hybrd.hpp>
#include <numeric>
#include <quarbel_lapack/lu.hpp>
#include <quarbel_solvers/qbxlog.hpp>
#include <quarbel_solvers/solverflags.hpp>
#include <utility>
#include <vector>

#include "contract_violation.hpp"

namespace quarbel_nls {
namespace {

using namespace quarbel_solvers;

constexpr double pivot_floor = 2.220446049250313e-16;  // 2^-52
constexpr double sqrt_eps = 1.4901161193847656e-08;

double norm(std::span<const double> v) {
  return minpack::enorm(v);
}

// Forward-difference Jacobian at x with f = residual(x): column j from the step
// (|x_j| + 1)*sqrt(eps).
void difference_jacobian(std::size_t n, std::span<double> x, std::span<const double> f,
                         std::span<double> jac, const ResidualFn& residual) {
  std::vector<double> w(n);
  for (std::size_t j = 0; j < n; ++j) {
    const double xj = x[j];
    const double h = (std::fabs(xj) + 1) * sqrt_eps;
    x[j] = xj + h;
    residual(x, w);
    for (std::size_t i = 0; i < n; ++i) jac[i + j * n] = (w[i] - f[i]) / h;
    x[j] = xj;
  }
}

}  // namespace

bool total_pivot_solve(std::span<const double> a, std::span<double> b, std::size_t n) {
  if (a.size() < n * n || b.size() != n) detail::contract_violation("length mismatch");
  for (std::size_t k = 0; k < n * n; ++k)
    if (!std::isfinite(a[k])) return false;
  for (double v : b)
    if (!std::isfinite(v)) return false;

  const std::size_t m = n + 1;
  std::vector<double> w(n * m);
  std::copy_n(a.begin(), n * n, w.begin());
  for (std::size_t i = 0; i < n; ++i) w[i + n * n] = -b[i];
  auto at = [&](std::size_t row, std::size_t col) -> double& { return w[row + col * n]; };
  std::vector<std::size_t> r(n), c(m);
  std::iota(r.begin(), r.end(), 0);
  std::iota(c.begin(), c.end(), 0);

  std::size_t rank = n;
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t pk = j, pl = j;
    double best = std::fabs(at(r[j], c[j]));
    for (std::size_t k = j; k < n; ++k)
      for (std::size_t l = j; l < n; ++l) {
        const double v = std::fabs(at(r[k], c[l]));
        if (v > best) {
          best = v;
          pk = k;
          pl = l;
        }
      }
    if (best < pivot_floor) {
      rank = j;
      break;
    }
    std::swap(r[j], r[pk]);
    std::swap(c[j], c[pl]);
    for (std::size_t k = j + 1; k < n; ++k) {
      const double factor = -at(r[k], c[j]) / at(r[j], c[j]);
      for (std::size_t mm = j + 1; mm <= n; ++mm) at(r[k], c[mm]) += factor * at(r[j], c[mm]);
      at(r[k], c[j]) = 0;
    }
  }

  std::vector<double> s(m, 0.0);
  for (std::size_t i = n; i-- > 0;) {
    if (i < rank) {
      double g = -at(r[i], n);
      for (std::size_t mm = n - 1; mm > i; --mm) g -= at(r[i], c[mm]) * s[c[mm]];
      s[c[i]] = g / at(r[i], c[i]);
    } else {
      if (std::fabs(at(r[i], n)) > 1e-12) return false;
      s[c[i]] = 0;
    }
    if (!std::isfinite(s[c[i]])) return false;
  }
  std::copy_n(s.begin(), n, b.begin());
  return true;
}

std::int32_t total_pivot_augmented(std::size_t n, std::span<double> x, std::span<double> aug,
                                   std::int32_t& pos, bool casual) {
  const std::size_t m = n + 1;
  if (aug.size() < n * m) detail::contract_violation("assertion failed: a.len() >= n * m");
  if (x.size() < m) detail::contract_violation("assertion failed: x.len() >= m");
  auto at = [&](std::size_t row, std::size_t col) -> double& { return aug[row + col * n]; };

  if (qbxlog::active(LOG_NLS_JAC)) {
    qbxlog::debug_matrix_double(LOG_NLS_JAC, "Linear System Matrix [Jac res]:", aug,
                                static_cast<int32_t>(n), static_cast<int32_t>(m));
    qbxlog::debug_vector_double(LOG_NLS_JAC, "vector b:", aug.subspan(n * n, n));
  }

  std::vector<std::int32_t> r(n), c(m);
  std::iota(r.begin(), r.end(), 0);
  std::iota(c.begin(), c.end(), 0);
  const std::int32_t pos_in = pos;
  std::size_t search_end = m;
  if (pos >= 0) {
    const std::size_t p = static_cast<std::size_t>(pos);
    c[n] = pos;
    c[p] = static_cast<std::int32_t>(n);
    if (p != n)
      for (std::size_t i = 0; i < n; ++i) std::swap(at(i, p), at(i, n));
    search_end = n;
  }

  std::size_t rank = n;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t pr = i, pc = i;
    double best = std::fabs(at(i, i));
    if (!std::isnan(at(i, i))) {
      for (std::size_t col = i; col < search_end; ++col) {
        double colmax = 0;
        for (std::size_t row = i; row < n; ++row)
          colmax = std::max(colmax, std::fabs(at(row, col)));
        x[col] = colmax;
        if (colmax > best) best = colmax;
      }
      if (std::fabs(at(i, i)) != best) {
        bool found = false;
        for (std::size_t row = i; row < n && !found; ++row)
          for (std::size_t col = i; col < search_end; ++col)
            if (std::fabs(at(row, col)) == best) {
              pr = row;
              pc = col;
              found = true;
              break;
            }
      }
    }
    if (best < pivot_floor) {
      rank = i;
      if (qbxlog::active(LOG_NLS_V)) {
        qbxlog::info_fmt(LOG_NLS_V, false, "rank = {}", i);
        qbxlog::info_fmt(LOG_NLS_V, false, "position = {}", pos_in);
      }
      break;
    }
    std::swap(r[i], r[pr]);
    std::swap(c[i], c[pc]);
    if (pr != i)
      for (std::size_t col = 0; col < m; ++col) std::swap(at(i, col), at(pr, col));
    if (pc != i)
      for (std::size_t row = 0; row < n; ++row) std::swap(at(row, i), at(row, pc));
    for (std::size_t k = i + 1; k < n; ++k) {
      const double factor = at(k, i) / at(i, i);
      for (std::size_t col = i + 1; col < m; ++col) at(k, col) -= factor * at(i, col);
      at(k, i) = 0;
    }
  }

  double det = 1.0;
  for (std::size_t i = 0; i < n; ++i) det *= at(i, i);
  qbxlog::debug_double(LOG_NLS_JAC, "Determinant =", det);
  if (std::isnan(det)) return -1;
  if (casual && std::fabs(det) < 1e-9)
    qbxlog::info(LOG_DT, false,
                 "The determinant of the casual tearing set is vanishing, let's fail if this is "
                 "not the solution...");

  for (std::size_t i = n; i-- > 0;) {
    if (i < rank) {
      double g = -at(i, n);
      for (std::size_t j = n - 1; j > i; --j) g -= at(i, j) * x[static_cast<std::size_t>(c[j])];
      x[static_cast<std::size_t>(c[i])] = g / at(i, i);
    } else {
      if (std::fabs(at(i, n)) > 1e-6) return -1;
      x[static_cast<std::size_t>(c[i])] = 0;
    }
  }
  x[static_cast<std::size_t>(c[n])] = 1.0;

  if (qbxlog::active(LOG_NLS_V)) {
    qbxlog::debug_vector_int(LOG_NLS_V, "indRow:", r);
    qbxlog::debug_vector_int(LOG_NLS_V, "indCol:", c);
    qbxlog::debug_vector_double(LOG_NLS_V, "vector x (solution):", x.first(m));
  }
  if (pos_in < 0) {
    pos = c[n];
    if (qbxlog::active(LOG_NLS_V))
      qbxlog::info_fmt(LOG_NLS_V, false, "position of largest value = {}", pos);
  }
  return 0;
}

void scale_matrix_rows_aug(std::size_t n, std::span<double> aug) {
  const std::size_t m = n + 1;
  if (aug.size() < n * m) detail::contract_violation("index out of range");
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0;
    for (std::size_t j = 0; j < n; ++j) s = std::fmax(s, std::fabs(aug[i + j * n]));
    if (!(s > 0)) s = 1.0;
    for (std::size_t j = 0; j < m; ++j) aug[i + j * n] /= s;
  }
}

std::expected<void, std::size_t> lu_solve_singular_pivot(std::span<const double> a,
                                                         std::span<double> b, std::size_t n) {
  if (a.size() < n * n || b.size() < n) detail::contract_violation("length mismatch");
  if (n == 1) {
    if (a[0] == 0.0) return std::unexpected(std::size_t{0});
    b[0] = b[0] / a[0];
    return {};
  }
  std::vector<double> lu(a.begin(), a.begin() + static_cast<long>(n * n));
  std::vector<std::int32_t> ipiv(n);
  const std::int32_t info = quarbel_lapack::lu::dgetrf2(n, n, lu, 0, n, ipiv);
  if (info != 0) return std::unexpected(info >= 2 ? static_cast<std::size_t>(info - 1) : 0);
  quarbel_lapack::lu::dgetrs_ref("N", n, 1, lu, n, ipiv, b.first(n), n);
  return {};
}

bool newton_solve(std::size_t n, std::span<double> x, const ResidualFn& residual) {
  if (x.size() != n) detail::contract_violation("length mismatch");
  std::vector<double> f(n), ft(n), xt(n), d(n), jac(n * n), g(n);
  residual(x, f);
  double fnorm = norm(f);
  if (solverflags::NEWTON_FTOL > fnorm) return true;

  double prev = fnorm;
  int divergent = 0, stalled = 0;
  for (int iter = 0; iter < 101; ++iter) {
    difference_jacobian(n, x, f, jac, residual);
    d = f;
    if (!lu_solve_singular_pivot(jac, d, n)) return false;

    double lambda = 1;
    auto trial = [&] {
      for (std::size_t i = 0; i < n; ++i) xt[i] = x[i] - lambda * d[i];
      residual(xt, ft);
    };
    trial();
    while (norm(ft) >= prev && lambda > 0.0009765625) {
      lambda /= 2;
      trial();
    }

    for (std::size_t i = 0; i < n; ++i) d[i] = x[i] - xt[i];
    const double abs = norm(d);
    const double rel = abs / std::max(norm(x), 1.0);
    fnorm = norm(ft);
    for (std::size_t i = 0; i < n; ++i) {
      double s = 0;
      for (std::size_t j = 0; j < n; ++j) s = std::fmax(s, std::fabs(jac[i + j * n]));
      if (s == 0) s = 1e-16;
      if (!std::isfinite(s)) s = 1.0;
      g[i] = ft[i] / s;
    }
    const double scaled = norm(g);
    std::copy(xt.begin(), xt.end(), x.begin());
    f = ft;

    const double ftol = solverflags::NEWTON_FTOL, xtol = solverflags::NEWTON_XTOL;
    auto loose = [&] { return fnorm < 1000 * ftol || scaled < 1000 * ftol; };
    if (fnorm > 10 * prev && ++divergent > 20) return false;
    if (fnorm < ftol) {
      if (abs < xtol || rel < xtol) return true;
    } else {
      const bool small = rel < xtol || abs < xtol;
      if (scaled < ftol && small) return true;
      if (small) return loose();
    }
    if ((rel < 100 * xtol || abs < 100 * xtol) && ++stalled == 21) return loose();
    prev = fnorm;
  }
  return false;
}

bool lm_solve(std::size_t n, std::span<double> x, const ResidualFn& residual) {
  if (x.size() != n) detail::contract_violation("length mismatch");
  std::vector<double> f(n), ft(n), xt(n), d(n), jac(n * n), ata(n * n), g(n), mat(n * n);
  residual(x, f);
  if (n == 0) return true;
  double fn = norm(f);
  if (fn < 1e-6) return true;

  double mu = 0.001;
  for (int outer = 0; outer < 101; ++outer) {
    difference_jacobian(n, x, f, jac, residual);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        double s = 0;
        for (std::size_t k = 0; k < n; ++k) s += jac[k + i * n] * jac[k + j * n];
        ata[i + j * n] = s;
      }
      double s = 0;
      for (std::size_t k = 0; k < n; ++k) s += jac[k + i * n] * f[k];
      g[i] = s;
    }
    bool accepted = false;
    for (int trial = 0; trial < 30 && !accepted; ++trial) {
      mat = ata;
      for (std::size_t i = 0; i < n; ++i)
        mat[i + i * n] = ata[i + i * n] + mu * std::max(ata[i + i * n], 1e-12);
      for (std::size_t i = 0; i < n; ++i) d[i] = -g[i];
      if (!lu_solve_singular_pivot(mat, d, n)) {
        mu *= 10;
      } else {
        for (std::size_t i = 0; i < n; ++i) xt[i] = x[i] + d[i];
        residual(xt, ft);
        const double tn = norm(ft);
        if (tn < fn) {
          std::copy(xt.begin(), xt.end(), x.begin());
          f = ft;
          fn = tn;
          mu /= 2;
          accepted = true;
          break;
        }
        mu *= 2;
      }
      if (mu > 1e14) return fn < 1e-6;
    }
    if (!accepted || fn < 1e-6) break;
  }
  return fn < 1e-6;
}

}  // namespace quarbel_nls
