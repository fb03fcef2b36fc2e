// Test problems for the SUNDIALS adapters, with callbacks in the form SUNDIALS expects.
// Each callback takes a `const Problem*` as user data.
#pragma once

#include <nvector/nvector_serial.h>
#include <sundials/sundials_matrix.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <cmath>
#include <vector>

namespace sundials_problems {

// An ODE y' = f(t, y) with its Jacobian, also posed as the DAE F(t, y, y') = y' - f(t, y)
// (Robertson instead with its algebraic conservation equation, see `robertson_dae`).
struct Problem {
  const char* name;
  int n;
  std::vector<double> y0;
  std::vector<double> atol;
  double rtol;
  std::vector<double> outputs;
  void (*f)(const double* y, double* dy);
  // Column-major n x n Jacobian of f.
  void (*jac)(const double* y, double* J);
  // Analytic solution, or null.
  void (*exact)(double t, double* y);
  // DAE form: residual and Jacobian dF/dy + cj dF/dy' (null: y' - f(t, y)).
  void (*residual)(const double* y, const double* yp, double* r) = nullptr;
  void (*dae_jac)(double cj, const double* y, double* J) = nullptr;
  std::vector<double> yp0 = {};
  std::vector<double> id = {};
};

inline void decay_f(const double* y, double* dy) {
  dy[0] = -y[0];
}
inline void decay_jac(const double*, double* J) {
  J[0] = -1.0;
}
inline void decay_exact(double t, double* y) {
  y[0] = std::exp(-t);
}

inline void oscillator_f(const double* y, double* dy) {
  dy[0] = y[1];
  dy[1] = -y[0];
}
inline void oscillator_jac(const double*, double* J) {
  J[0] = 0.0, J[1] = -1.0, J[2] = 1.0, J[3] = 0.0;
}
inline void oscillator_exact(double t, double* y) {
  y[0] = std::cos(t);
  y[1] = -std::sin(t);
}

inline void robertson_f(const double* y, double* dy) {
  dy[0] = -0.04 * y[0] + 1.0e4 * y[1] * y[2];
  dy[2] = 3.0e7 * y[1] * y[1];
  dy[1] = -dy[0] - dy[2];
}
inline void robertson_jac(const double* y, double* J) {
  J[0] = -0.04, J[3] = 1.0e4 * y[2], J[6] = 1.0e4 * y[1];
  J[2] = 0.0, J[5] = 6.0e7 * y[1], J[8] = 0.0;
  J[1] = 0.04, J[4] = -1.0e4 * y[2] - 6.0e7 * y[1], J[7] = -1.0e4 * y[1];
}
inline void robertson_residual(const double* y, const double* yp, double* r) {
  r[0] = yp[0] + 0.04 * y[0] - 1.0e4 * y[1] * y[2];
  r[1] = yp[1] - 0.04 * y[0] + 1.0e4 * y[1] * y[2] + 3.0e7 * y[1] * y[1];
  r[2] = y[0] + y[1] + y[2] - 1.0;
}
inline void robertson_dae_jac(double cj, const double* y, double* J) {
  J[0] = 0.04 + cj, J[3] = -1.0e4 * y[2], J[6] = -1.0e4 * y[1];
  J[1] = -0.04, J[4] = 1.0e4 * y[2] + 6.0e7 * y[1] + cj, J[7] = 1.0e4 * y[1];
  J[2] = 1.0, J[5] = 1.0, J[8] = 1.0;
}

inline std::vector<double> decades(double first, int count) {
  std::vector<double> t;
  for (int k = 0; k < count; ++k) t.push_back(first * std::pow(10.0, k));
  return t;
}

inline std::vector<double> uniform(double step, int count) {
  std::vector<double> t;
  for (int k = 1; k <= count; ++k) t.push_back(step * k);
  return t;
}

inline Problem decay() {
  return {"decay", 1, {1.0}, {1e-10}, 1e-8, uniform(0.5, 20), decay_f, decay_jac, decay_exact};
}
inline Problem oscillator() {
  return {"oscillator",
          2,
          {1.0, 0.0},
          {1e-10, 1e-10},
          1e-8,
          uniform(0.5, 20),
          oscillator_f,
          oscillator_jac,
          oscillator_exact};
}
inline Problem robertson(double rtol = 1e-6, std::vector<double> atol = {1e-10, 1e-16, 1e-8}) {
  Problem p{"robertson",      3,           {1.0, 0.0, 0.0}, atol,   rtol,
            decades(0.4, 11), robertson_f, robertson_jac,   nullptr};
  return p;
}
// Robertson as the DAE with the algebraic conservation equation y1 + y2 + y3 = 1.
inline Problem robertson_dae(double rtol = 1e-6, std::vector<double> atol = {1e-10, 1e-16, 1e-8}) {
  Problem p = robertson(rtol, std::move(atol));
  p.name = "robertson_dae";
  p.residual = robertson_residual;
  p.dae_jac = robertson_dae_jac;
  p.yp0 = {-0.04, 0.04, 0.0};
  p.id = {1.0, 1.0, 0.0};
  return p;
}

// Initial derivatives of the DAE form.
inline std::vector<double> initial_yp(const Problem& p) {
  if (!p.yp0.empty()) return p.yp0;
  std::vector<double> yp(p.n);
  p.f(p.y0.data(), yp.data());
  return yp;
}

// Writes a column-major dense Jacobian into a dense or a CSC sparse SUNDIALS matrix (all n x n
// entries stored).
inline void store_jacobian(const std::vector<double>& dense, int n, SUNMatrix J) {
  if (SUNMatGetID(J) == SUNMATRIX_DENSE) {
    double* data = SUNDenseMatrix_Data(J);
    for (int k = 0; k < n * n; ++k) data[k] = dense[k];
    return;
  }
  sunindextype* colptr = SUNSparseMatrix_IndexPointers(J);
  sunindextype* rows = SUNSparseMatrix_IndexValues(J);
  double* data = SUNSparseMatrix_Data(J);
  sunindextype k = 0;
  for (int j = 0; j < n; ++j) {
    colptr[j] = k;
    for (int i = 0; i < n; ++i, ++k) {
      rows[k] = i;
      data[k] = dense[i + j * n];
    }
  }
  colptr[n] = k;
}

inline int ode_rhs(double, N_Vector y, N_Vector dy, void* user_data) {
  static_cast<const Problem*>(user_data)->f(N_VGetArrayPointer(y), N_VGetArrayPointer(dy));
  return 0;
}

inline int ode_jac(double, N_Vector y, N_Vector, SUNMatrix J, void* user_data, N_Vector, N_Vector,
                   N_Vector) {
  const auto* p = static_cast<const Problem*>(user_data);
  std::vector<double> dense(p->n * p->n);
  p->jac(N_VGetArrayPointer(y), dense.data());
  store_jacobian(dense, p->n, J);
  return 0;
}

inline int dae_residual(double, N_Vector y, N_Vector yp, N_Vector r, void* user_data) {
  const auto* p = static_cast<const Problem*>(user_data);
  const double* yv = N_VGetArrayPointer(y);
  const double* ypv = N_VGetArrayPointer(yp);
  double* rv = N_VGetArrayPointer(r);
  if (p->residual) {
    p->residual(yv, ypv, rv);
    return 0;
  }
  p->f(yv, rv);
  for (int i = 0; i < p->n; ++i) rv[i] = ypv[i] - rv[i];
  return 0;
}

inline int dae_jac(double, double cj, N_Vector y, N_Vector, N_Vector, SUNMatrix J, void* user_data,
                   N_Vector, N_Vector, N_Vector) {
  const auto* p = static_cast<const Problem*>(user_data);
  std::vector<double> dense(p->n * p->n);
  if (p->dae_jac) {
    p->dae_jac(cj, N_VGetArrayPointer(y), dense.data());
  } else {
    p->jac(N_VGetArrayPointer(y), dense.data());
    for (double& v : dense) v = -v;
    for (int i = 0; i < p->n; ++i) dense[i + i * p->n] += cj;
  }
  store_jacobian(dense, p->n, J);
  return 0;
}

// Root function g(t, y) = y[0] (ODE and DAE forms).
inline int first_component_root(double, N_Vector y, double* g, void*) {
  g[0] = N_VGetArrayPointer(y)[0];
  return 0;
}
inline int first_component_root_dae(double t, N_Vector y, N_Vector, double* g, void* data) {
  return first_component_root(t, y, g, data);
}

}  // namespace sundials_problems
