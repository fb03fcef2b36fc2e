// Problems of the Moré-Garbow-Hillstrom collection shared by the nonlinear solvers' tests: the
// residual, its analytic Jacobian (column-major n x n) and the collection's start vector.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace mgh {

using Function = std::function<void(const double* x, double* out)>;

struct Problem {
  int n;
  Function f;
  Function jac;
  std::vector<double> start;
};

inline Problem rosenbrock() {
  return {2,
          [](const double* x, double* f) {
            f[0] = 10.0 * (x[1] - x[0] * x[0]);
            f[1] = 1.0 - x[0];
          },
          [](const double* x, double* j) {
            j[0] = -20.0 * x[0];
            j[1] = -1.0;
            j[2] = 10.0;
            j[3] = 0.0;
          },
          {-1.2, 1.0}};
}

inline Problem powell_singular() {
  const double s5 = std::sqrt(5.0), s10 = std::sqrt(10.0);
  return {4,
          [=](const double* x, double* f) {
            f[0] = x[0] + 10.0 * x[1];
            f[1] = s5 * (x[2] - x[3]);
            f[2] = (x[1] - 2.0 * x[2]) * (x[1] - 2.0 * x[2]);
            f[3] = s10 * (x[0] - x[3]) * (x[0] - x[3]);
          },
          [=](const double* x, double* j) {
            std::fill(j, j + 16, 0.0);
            const double a = 2.0 * (x[1] - 2.0 * x[2]);
            const double b = 2.0 * s10 * (x[0] - x[3]);
            j[0 + 0 * 4] = 1.0;
            j[0 + 1 * 4] = 10.0;
            j[1 + 2 * 4] = s5;
            j[1 + 3 * 4] = -s5;
            j[2 + 1 * 4] = a;
            j[2 + 2 * 4] = -2.0 * a;
            j[3 + 0 * 4] = b;
            j[3 + 3 * 4] = -b;
          },
          {3.0, -1.0, 0.0, 1.0}};
}

// theta is the angle of (x0, x1) in turns, defined on the x1 axis too.
inline Problem helical_valley() {
  const double tpi = 8.0 * std::atan(1.0);
  return {3,
          [=](const double* x, double* f) {
            const double theta = (x[0] > 0.0   ? std::atan(x[1] / x[0]) / tpi
                                  : x[0] < 0.0 ? std::atan(x[1] / x[0]) / tpi + 0.5
                                               : (x[1] >= 0.0 ? 0.25 : -0.25));
            f[0] = 10.0 * (x[2] - 10.0 * theta);
            f[1] = 10.0 * (std::sqrt(x[0] * x[0] + x[1] * x[1]) - 1.0);
            f[2] = x[2];
          },
          [=](const double* x, double* j) {
            const double s = x[0] * x[0] + x[1] * x[1];
            const double r = std::sqrt(s);
            j[0] = 100.0 * x[1] / (tpi * s);
            j[1] = 10.0 * x[0] / r;
            j[2] = 0.0;
            j[3] = -100.0 * x[0] / (tpi * s);
            j[4] = 10.0 * x[1] / r;
            j[5] = 0.0;
            j[6] = 10.0;
            j[7] = 0.0;
            j[8] = 1.0;
          },
          {-1.0, 0.0, 0.0}};
}

// (3 - 2 x_i) x_i - x_{i-1} - 2 x_{i+1} + 1.
inline Problem broyden_tridiagonal(int n) {
  return {n,
          [n](const double* x, double* f) {
            for (int i = 0; i < n; ++i) {
              const double left = i > 0 ? x[i - 1] : 0.0;
              const double right = i + 1 < n ? x[i + 1] : 0.0;
              f[i] = (3.0 - 2.0 * x[i]) * x[i] - left - 2.0 * right + 1.0;
            }
          },
          [n](const double* x, double* j) {
            std::fill(j, j + n * n, 0.0);
            for (int i = 0; i < n; ++i) {
              j[i + i * n] = 3.0 - 4.0 * x[i];
              if (i > 0) j[i + (i - 1) * n] = -1.0;
              if (i + 1 < n) j[i + (i + 1) * n] = -2.0;
            }
          },
          std::vector<double>(n, -1.0)};
}

// 2 x_i - x_{i-1} - x_{i+1} + h^2 (x_i + t_i + 1)^3 / 2 with h = 1 / (n + 1), t_i = (i + 1) h.
inline Problem discrete_boundary_value(int n) {
  const double h = 1.0 / (n + 1);
  std::vector<double> start(n);
  for (int i = 0; i < n; ++i) {
    const double t = (i + 1) * h;
    start[i] = t * (t - 1.0);
  }
  return {n,
          [n, h](const double* x, double* f) {
            for (int i = 0; i < n; ++i) {
              const double t = (i + 1) * h;
              const double left = i > 0 ? x[i - 1] : 0.0;
              const double right = i + 1 < n ? x[i + 1] : 0.0;
              const double c = x[i] + t + 1.0;
              f[i] = 2.0 * x[i] - left - right + h * h * c * c * c / 2.0;
            }
          },
          [n, h](const double* x, double* j) {
            std::fill(j, j + n * n, 0.0);
            for (int i = 0; i < n; ++i) {
              const double t = (i + 1) * h;
              const double c = x[i] + t + 1.0;
              j[i + i * n] = 2.0 + 1.5 * h * h * c * c;
              if (i > 0) j[i + (i - 1) * n] = -1.0;
              if (i + 1 < n) j[i + (i + 1) * n] = -1.0;
            }
          },
          start};
}

}  // namespace mgh
