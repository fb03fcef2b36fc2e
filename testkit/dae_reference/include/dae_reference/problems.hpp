// DAE test problems in residual form F(t, y, y') = 0.
#pragma once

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

}  // namespace dae_reference
