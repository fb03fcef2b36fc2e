// The square test problems of Moré, Garbow and Hillstrom for nonlinear equation solvers.
// Jacobians are exact (forward-mode differentiation of the residual code).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mgh {

struct Problem {
  std::string name;
  std::size_t n;
  std::vector<double> x0;
  // Residuals f(x), n values each.
  void (*fcn)(std::size_t n, const double* x, double* f);
  // Column-major n*n Jacobian at x.
  void (*jac)(std::size_t n, const double* x, double* fjac);
};

// Rosenbrock, Powell singular, Powell badly scaled, Wood, helical valley, Watson (6 and 9),
// Chebyquad (5 and 7), Brown almost-linear, discrete boundary value, discrete integral equation,
// trigonometric, variably dimensioned, Broyden tridiagonal and Broyden banded.
std::vector<Problem> problems();

}  // namespace mgh
