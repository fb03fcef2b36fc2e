// A fixed-step Runge-Kutta stepper of the tableau tests for systems of two equations. Explicit
// and diagonally implicit stages are solved one after the other (Newton's method on each
// implicit stage); a matrix with an entry above the diagonal has its 2s stage equations solved
// together by Newton's method with a dense LU factorisation.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "quarbel_solvers/gbode/tableau.hpp"

namespace gbode_test {

using Vec = std::array<double, 2>;
using Mat = std::array<double, 4>;  // row-major 2 x 2

struct Problem {
  const char* name;
  std::function<Vec(double, const Vec&)> f;
  std::function<Mat(double, const Vec&)> jacobian;
  std::function<Vec(double)> exact;
  double t_end;
  bool nonlinear;
};

// x' = x - y - x(x^2+y^2), y' = x + y - y(x^2+y^2): from (0.3, 0.1) the radius is
// 1/sqrt(1 + (1/r0^2 - 1) e^(-2t)) and the angle theta0 + t.
inline const Problem& limit_cycle() {
  static const Problem p{
      "limit_cycle",
      [](double, const Vec& y) {
        const double r2 = y[0] * y[0] + y[1] * y[1];
        return Vec{y[0] - y[1] - y[0] * r2, y[0] + y[1] - y[1] * r2};
      },
      [](double, const Vec& y) {
        const double x = y[0], v = y[1], r2 = x * x + v * v;
        return Mat{1 - r2 - 2 * x * x, -1 - 2 * x * v, 1 - 2 * x * v, 1 - r2 - 2 * v * v};
      },
      [](double t) {
        const double r0_2 = 0.3 * 0.3 + 0.1 * 0.1;
        const double r = 1.0 / std::sqrt(1.0 + (1.0 / r0_2 - 1.0) * std::exp(-2.0 * t));
        const double angle = std::atan2(0.1, 0.3) + t;
        return Vec{r * std::cos(angle), r * std::sin(angle)};
      },
      2.0,
      true};
  return p;
}

inline bool has_upper_entries(const quarbel_solvers::gbode::tableau::Tableau& tab) {
  const std::size_t s = tab.stages;
  for (std::size_t i = 0; i < s; ++i) {
    for (std::size_t j = i + 1; j < s; ++j) {
      if (tab.a[i * s + j] != 0.0) return true;
    }
  }
  return false;
}

// Solves M x = r in place (n x n, row-major) by Gaussian elimination with partial pivoting by
// SIZE (|x| by default); T is double, __float128 or a complex type of the tests.
template <class T, class Size>
void solve_dense(std::vector<T>& m, std::vector<T>& r, std::size_t n, Size size) {
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t p = k;
    for (std::size_t i = k + 1; i < n; ++i) {
      if (size(m[i * n + k]) > size(m[p * n + k])) p = i;
    }
    for (std::size_t j = 0; j < n; ++j) std::swap(m[k * n + j], m[p * n + j]);
    std::swap(r[k], r[p]);
    for (std::size_t i = k + 1; i < n; ++i) {
      const T f = m[i * n + k] / m[k * n + k];
      for (std::size_t j = k; j < n; ++j) m[i * n + j] = m[i * n + j] - f * m[k * n + j];
      r[i] = r[i] - f * r[k];
    }
  }
  for (std::size_t k = n; k-- > 0;) {
    for (std::size_t j = k + 1; j < n; ++j) r[k] = r[k] - m[k * n + j] * r[j];
    r[k] = r[k] / m[k * n + k];
  }
}

template <class T>
void solve_dense(std::vector<T>& m, std::vector<T>& r, std::size_t n) {
  solve_dense(m, r, n, [](const T& x) { return x < 0 ? -x : x; });
}

// The stage values Y_i of a fully implicit step: Newton on Y_i - y - h sum_j a_ij f(Y_j) = 0.
inline std::vector<Vec> coupled_stages(const quarbel_solvers::gbode::tableau::Tableau& tab,
                                       const Problem& p, double t, const Vec& y, double h) {
  const std::size_t s = tab.stages, n = 2 * s;
  std::vector<Vec> stage(s, y);
  std::vector<double> m(n * n), r(n);
  for (int it = 0; it < 40; ++it) {
    std::vector<Vec> fy(s);
    std::vector<Mat> jf(s);
    for (std::size_t j = 0; j < s; ++j) {
      fy[j] = p.f(t + tab.c[j] * h, stage[j]);
      jf[j] = p.jacobian(t + tab.c[j] * h, stage[j]);
    }
    for (std::size_t i = 0; i < s; ++i) {
      for (int d = 0; d < 2; ++d) {
        double g = stage[i][d] - y[d];
        for (std::size_t j = 0; j < s; ++j) g -= h * tab.a[i * s + j] * fy[j][d];
        r[2 * i + d] = g;
        for (std::size_t j = 0; j < s; ++j) {
          for (int e = 0; e < 2; ++e) {
            m[(2 * i + d) * n + 2 * j + e] =
                (i == j && d == e ? 1.0 : 0.0) - h * tab.a[i * s + j] * jf[j][d * 2 + e];
          }
        }
      }
    }
    solve_dense(m, r, n);
    double change = 0.0, size = 1.0;
    for (std::size_t i = 0; i < s; ++i) {
      for (int d = 0; d < 2; ++d) {
        stage[i][d] -= r[2 * i + d];
        change += std::fabs(r[2 * i + d]);
        size += std::fabs(stage[i][d]);
      }
    }
    if (change <= 1e-17 * size) break;
  }
  return stage;
}

// One step of size h from (t, y) with the weights W; the stage derivatives go to K.
inline Vec step(const quarbel_solvers::gbode::tableau::Tableau& tab, std::span<const double> w,
                const Problem& p, double t, const Vec& y, double h, std::vector<Vec>& k) {
  const std::size_t s = tab.stages;
  k.assign(s, Vec{0.0, 0.0});
  if (has_upper_entries(tab)) {
    const std::vector<Vec> stage = coupled_stages(tab, p, t, y, h);
    for (std::size_t i = 0; i < s; ++i) k[i] = p.f(t + tab.c[i] * h, stage[i]);
  } else {
    for (std::size_t i = 0; i < s; ++i) {
      Vec rhs = y;
      for (std::size_t j = 0; j < i; ++j) {
        for (int d = 0; d < 2; ++d) rhs[d] += h * tab.a[i * s + j] * k[j][d];
      }
      const double ti = t + tab.c[i] * h;
      const double aii = tab.a[i * s + i];
      Vec stage = rhs;
      if (aii != 0.0) {
        // Newton on G(Y) = Y - rhs - h a_ii f(Y).
        for (int it = 0; it < 30; ++it) {
          const Vec fy = p.f(ti, stage);
          const Mat jf = p.jacobian(ti, stage);
          const double g0 = stage[0] - rhs[0] - h * aii * fy[0];
          const double g1 = stage[1] - rhs[1] - h * aii * fy[1];
          const double m00 = 1 - h * aii * jf[0], m01 = -h * aii * jf[1];
          const double m10 = -h * aii * jf[2], m11 = 1 - h * aii * jf[3];
          const double det = m00 * m11 - m01 * m10;
          const double d0 = (m11 * g0 - m01 * g1) / det;
          const double d1 = (m00 * g1 - m10 * g0) / det;
          stage[0] -= d0;
          stage[1] -= d1;
          if (std::fabs(d0) + std::fabs(d1) <=
              1e-17 * (1 + std::fabs(stage[0]) + std::fabs(stage[1]))) {
            break;
          }
        }
      }
      k[i] = p.f(ti, stage);
    }
  }
  Vec out = y;
  for (std::size_t i = 0; i < s; ++i) {
    for (int d = 0; d < 2; ++d) out[d] += h * w[i] * k[i][d];
  }
  return out;
}

}  // namespace gbode_test
