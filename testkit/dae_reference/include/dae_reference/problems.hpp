// DAE test problems in residual form F(t, y, y') = 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace dae_reference {

// Robertson's chemical kinetics with the conservation law as the third, algebraic equation:
//   y1' = -0.04 y1 + 1e4 y2 y3,  y2' = 0.04 y1 - 1e4 y2 y3 - 3e7 y2^2,  0 = y1 + y2 + y3 - 1,
// from y = (1, 0, 0), y' = (-0.04, 0.04, 0).
struct Robertson {
  static constexpr int32_t neq = 3;
  static constexpr bool banded = false;
  int32_t size() const { return neq; }
  int32_t ml() const { return neq - 1; }  // a full band, for runs that ask for banded storage
  int32_t mu() const { return neq - 1; }
  void residual(double, const double* y, const double* yp, double* r) const {
    r[0] = yp[0] + 0.04 * y[0] - 1.0e4 * y[1] * y[2];
    r[1] = yp[1] - 0.04 * y[0] + 1.0e4 * y[1] * y[2] + 3.0e7 * y[1] * y[1];
    r[2] = y[0] + y[1] + y[2] - 1.0;
  }
  std::vector<double> y0() const { return {1.0, 0.0, 0.0}; }
  std::vector<double> yp0() const { return {-0.04, 0.04, 0.0}; }
};

// The 1-D heat equation u_t = u_xx on [0, 1] with n grid points: the interior points are
// differential, both ends are held at 0 by algebraic equations. Banded, ML = MU = 1.
struct Heat1D {
  int32_t n;
  static constexpr bool banded = true;
  int32_t ml() const { return 1; }
  int32_t mu() const { return 1; }
  int32_t size() const { return n; }
  void residual(double, const double* u, const double* up, double* r) const {
    const double dx = 1.0 / (n - 1);
    const double c = 1.0 / (dx * dx);
    r[0] = u[0];
    r[n - 1] = u[n - 1];
    for (int32_t i = 1; i < n - 1; ++i) r[i] = up[i] - c * (u[i - 1] - 2.0 * u[i] + u[i + 1]);
  }
  std::vector<double> y0() const {
    std::vector<double> u(n);
    for (int32_t i = 0; i < n; ++i) {
      const double x = double(i) / (n - 1);
      u[i] = 16.0 * x * x * (1.0 - x) * (1.0 - x);
    }
    u[0] = u[n - 1] = 0.0;
    return u;
  }
  // u' = u_xx at the interior points, 0 at the ends.
  std::vector<double> yp0() const {
    std::vector<double> u = y0(), zero(n, 0.0), r(n);
    residual(0.0, u.data(), zero.data(), r.data());
    for (auto& v : r) v = -v;
    r[0] = r[n - 1] = 0.0;
    return r;
  }
};

// The planar pendulum of unit length in index-1 form: positions x, y and velocities u, v are
// differential, the multiplier lambda (the tension) is algebraic:
//   x' = u, y' = v, u' = -lambda x, v' = -lambda y - g,
//   0 = lambda (x^2 + y^2) - (u^2 + v^2) + g y   (the length constraint differentiated twice).
// Starts at angle theta from the lowest point with tangential speed w.
struct Pendulum {
  static constexpr int32_t neq = 5;
  static constexpr bool banded = false;
  static constexpr double g = 9.81;
  double theta = 0.5, w = 0.3;
  int32_t size() const { return neq; }
  void residual(double, const double* y, const double* yp, double* r) const {
    r[0] = yp[0] - y[2];
    r[1] = yp[1] - y[3];
    r[2] = yp[2] + y[4] * y[0];
    r[3] = yp[3] + y[4] * y[1] + g;
    r[4] = y[4] * (y[0] * y[0] + y[1] * y[1]) - (y[2] * y[2] + y[3] * y[3]) + g * y[1];
  }
  // The consistent point (lambda and y' follow from x, y, u, v).
  std::vector<double> y0() const {
    const double x = std::sin(theta), yy = -std::cos(theta);
    const double u = w * std::cos(theta), v = w * std::sin(theta);
    const double lambda = (u * u + v * v - g * yy) / (x * x + yy * yy);
    return {x, yy, u, v, lambda};
  }
  std::vector<double> yp0() const {
    const std::vector<double> y = y0();
    return {y[2], y[3], -y[4] * y[0], -y[4] * y[1] - g, 0.0};
  }
  static std::vector<int32_t> id() { return {1, 1, 1, 1, -1}; }
};

// The 2-D heat equation u_t = u_xx + u_yy on the unit square with m by m grid points: interior
// points are differential, the boundary is held at 0 by algebraic equations. Banded with
// ML = MU = m; the diagonal of dF/dy + cj dF/dy' makes a preconditioner.
struct Heat2D {
  int32_t m;
  static constexpr bool banded = true;
  int32_t ml() const { return m; }
  int32_t mu() const { return m; }
  int32_t size() const { return m * m; }
  double coef() const {
    const double dx = 1.0 / (m - 1);
    return 1.0 / (dx * dx);
  }
  bool boundary(int32_t i, int32_t j) const { return i == 0 || j == 0 || i == m - 1 || j == m - 1; }
  void residual(double, const double* u, const double* up, double* r) const {
    const double c = coef();
    for (int32_t j = 0; j < m; ++j) {
      for (int32_t i = 0; i < m; ++i) {
        const int32_t k = i + j * m;
        if (boundary(i, j)) {
          r[k] = u[k];
          continue;
        }
        const double lap = u[k - 1] + u[k + 1] + u[k - m] + u[k + m] - 4.0 * u[k];
        r[k] = up[k] - c * lap;
      }
    }
  }
  // The diagonal of dF/dy + cj dF/dy' at every point.
  void diagonal(double cj, double* d) const {
    for (int32_t j = 0; j < m; ++j) {
      for (int32_t i = 0; i < m; ++i) d[i + j * m] = boundary(i, j) ? 1.0 : cj + 4.0 * coef();
    }
  }
  std::vector<double> y0() const {
    std::vector<double> u(size());
    for (int32_t j = 0; j < m; ++j) {
      for (int32_t i = 0; i < m; ++i) {
        const double x = double(i) / (m - 1), y = double(j) / (m - 1);
        u[i + j * m] = boundary(i, j) ? 0.0 : 16.0 * x * (1.0 - x) * y * (1.0 - y);
      }
    }
    return u;
  }
  std::vector<double> yp0() const {
    std::vector<double> u = y0(), zero(size(), 0.0), r(size());
    residual(0.0, u.data(), zero.data(), r.data());
    for (int32_t k = 0; k < size(); ++k) r[k] = -r[k];
    for (int32_t j = 0; j < m; ++j) {
      for (int32_t i = 0; i < m; ++i) {
        if (boundary(i, j)) r[i + j * m] = 0.0;
      }
    }
    return r;
  }
};

}  // namespace dae_reference
