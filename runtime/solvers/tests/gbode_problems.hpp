// Initial-value problems of the integrator tests and benchmarks, with a CVODE reference
// solution: Robertson's stiff kinetics, the Arenstorf orbit, a Brusselator with diffusion and the
// Pleiades seven-body problem.
#pragma once

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_band.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_band.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quarbel_solvers/ode.hpp"

namespace gbode_problems {

using Vec = std::vector<double>;
using quarbel_solvers::IndexLists;

struct Problem {
  std::string name;
  std::size_t n = 0;
  std::function<void(double, const double*, double*)> f;
  Vec y0;
  double t_end = 0.0;
  int band = -1;        // half bandwidth of the Jacobian (banded reference solver); -1: dense
  bool stiff = true;    // BDF reference, else Adams
  IndexLists rows, colours;  // sparsity description handed to our model
  // The derivative of state i alone (selective evaluation); absent: only f.
  std::function<double(double, const double*, std::size_t)> f_at;
};

inline Problem robertson() {
  Problem p;
  p.name = "robertson";
  p.n = 3;
  p.f = [](double, const double* y, double* dy) {
    dy[0] = -0.04 * y[0] + 1.0e4 * y[1] * y[2];
    dy[2] = 3.0e7 * y[1] * y[1];
    dy[1] = -dy[0] - dy[2];
  };
  p.y0 = {1.0, 0.0, 0.0};
  p.t_end = 40.0;
  return p;
}

// The orbit of Arenstorf (restricted three-body problem) up to its first close approach: over the
// whole period the orbit amplifies a local error by several decades.
inline Problem arenstorf() {
  Problem p;
  p.name = "arenstorf";
  p.n = 4;
  p.f = [](double, const double* y, double* dy) {
    const double mu = 0.012277471, mup = 1.0 - mu;
    const double d1 = std::pow((y[0] + mu) * (y[0] + mu) + y[1] * y[1], 1.5);
    const double d2 = std::pow((y[0] - mup) * (y[0] - mup) + y[1] * y[1], 1.5);
    dy[0] = y[2];
    dy[1] = y[3];
    dy[2] = y[0] + 2 * y[3] - mup * (y[0] + mu) / d1 - mu * (y[0] - mup) / d2;
    dy[3] = y[1] - 2 * y[2] - mup * y[1] / d1 - mu * y[1] / d2;
  };
  p.y0 = {0.994, 0.0, 0.0, -2.00158510637908252240537862224};
  p.t_end = 6.0;
  p.stiff = false;
  return p;
}

// The Brusselator with diffusion on N cells, states interleaved (u_i at 2i, v_i at 2i + 1).
inline Problem brusselator(std::size_t cells) {
  Problem p;
  p.name = "brusselator";
  p.n = 2 * cells;
  const double c = 0.02 * static_cast<double>((cells + 1) * (cells + 1));
  p.f = [cells, c](double, const double* y, double* dy) {
    for (std::size_t i = 0; i < cells; ++i) {
      const double u = y[2 * i], v = y[2 * i + 1];
      const double ul = i == 0 ? 1.0 : y[2 * i - 2], ur = i + 1 == cells ? 1.0 : y[2 * i + 2];
      const double vl = i == 0 ? 3.0 : y[2 * i - 1], vr = i + 1 == cells ? 3.0 : y[2 * i + 3];
      dy[2 * i] = 1.0 + u * u * v - 4.0 * u + c * (ul - 2 * u + ur);
      dy[2 * i + 1] = 3.0 * u - u * u * v + c * (vl - 2 * v + vr);
    }
  };
  p.y0.resize(p.n);
  for (std::size_t i = 0; i < cells; ++i) {
    const double x = static_cast<double>(i + 1) / static_cast<double>(cells + 1);
    p.y0[2 * i] = 1.0 + std::sin(2 * M_PI * x);
    p.y0[2 * i + 1] = 3.0;
  }
  p.t_end = 1.0;
  p.band = 2;
  p.rows.resize(p.n);
  for (std::size_t j = 0; j < p.n; ++j) {
    for (std::size_t r = j >= 2 ? j - 2 : 0; r <= std::min(p.n - 1, j + 2); ++r) {
      const bool same_cell = r / 2 == j / 2;
      const bool neighbour = (r % 2 == j % 2) && (r + 2 == j || j + 2 == r);
      if (same_cell || neighbour) p.rows[j].push_back(static_cast<std::uint32_t>(r));
    }
  }
  p.colours.resize(5);
  for (std::size_t j = 0; j < p.n; ++j) p.colours[j % 5].push_back(static_cast<std::uint32_t>(j));
  return p;
}

// The Pleiades problem: seven bodies in a plane attracting each other (body i of mass i), with
// close encounters; 28 states (x, y, x', y' of each body).
inline Problem pleiades() {
  Problem p;
  p.name = "pleiades";
  p.n = 28;
  p.f = [](double, const double* y, double* dy) {
    const double* x = y;
    const double* v = y + 7;
    for (int i = 0; i < 7; ++i) {
      dy[i] = y[14 + i];
      dy[7 + i] = y[21 + i];
      double ax = 0.0, ay = 0.0;
      for (int j = 0; j < 7; ++j) {
        if (j == i) continue;
        const double dx = x[j] - x[i], dv = v[j] - v[i];
        const double r2 = dx * dx + dv * dv;
        const double w = (j + 1) / (r2 * std::sqrt(r2));
        ax += w * dx;
        ay += w * dv;
      }
      dy[14 + i] = ax;
      dy[21 + i] = ay;
    }
  };
  p.y0 = {3, 3, -1, -3, 2, -2, 2, 3, -3, 2, 0, 0, -4, 4,
          0, 0, 0, 0, 0, 1.75, -1.5, 0, 0, 0, -1.25, 1, 0, 0};
  p.t_end = 3.0;
  p.stiff = false;
  return p;
}

// A stiff diffusion chain of n states (ends held at 0) with ten fast elements, spread evenly,
// that relax quickly towards a fast forcing: y_i' = c (y_{i-1} - 2 y_i + y_{i+1}), plus
// 200 (sin(40 t) - y_i) at the fast elements. A fast element feeds back into its neighbours
// weakly (its value enters their diffusion term scaled by 0.01), so that the fast elements alone
// are fast and the rest of the chain stays smooth.
inline Problem fast_chain(std::size_t n) {
  Problem p;
  p.name = "fast_chain";
  p.n = n;
  const double c = 1e-4 * static_cast<double>((n + 1) * (n + 1));
  const std::size_t spacing = n / 10;
  p.f_at = [n, c, spacing](double t, const double* y, std::size_t i) {
    const auto fast = [spacing](std::size_t j) { return j % spacing == spacing / 2; };
    const auto seen = [&](std::size_t j) { return fast(j) ? 0.01 * y[j] : y[j]; };
    const double left = i == 0 ? 0.0 : seen(i - 1), right = i + 1 == n ? 0.0 : seen(i + 1);
    double d = c * (left - 2.0 * y[i] + right);
    if (fast(i)) d += 200.0 * (std::sin(40.0 * t) - y[i]);
    return d;
  };
  p.f = [n, f_at = p.f_at](double t, const double* y, double* dy) {
    for (std::size_t i = 0; i < n; ++i) dy[i] = f_at(t, y, i);
  };
  p.y0.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i + 1) / static_cast<double>(n + 1);
    p.y0[i] = std::sin(M_PI * x);
  }
  p.t_end = 1.0;
  p.band = 1;
  p.rows.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t r = j > 0 ? j - 1 : 0; r <= std::min(n - 1, j + 1); ++r) {
      p.rows[j].push_back(static_cast<std::uint32_t>(r));
    }
  }
  p.colours.resize(3);
  for (std::size_t j = 0; j < n; ++j) p.colours[j % 3].push_back(static_cast<std::uint32_t>(j));
  return p;
}

// max_i |y_i - ref_i| / (1 + |ref_i|): the measure the error test controls with nominal 1.
inline double global_error(const Vec& y, const Vec& ref) {
  double e = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    e = std::max(e, std::fabs(y[i] - ref[i]) / (1.0 + std::fabs(ref[i])));
  }
  return e;
}

inline int cv_rhs(realtype t, N_Vector y, N_Vector ydot, void* user) {
  static_cast<const Problem*>(user)->f(t, NV_DATA_S(y), NV_DATA_S(ydot));
  return 0;
}

// CVODE at a tight tolerance; empty when CVODE refused a call or failed.
inline Vec reference(Problem& p, double rtol, double atol) {
  bool ok = true;
  const auto check = [&ok](int flag) { ok = ok && flag >= 0; };
  SUNContext ctx = nullptr;
  SUNContext_Create(nullptr, &ctx);
  const auto n = static_cast<sunindextype>(p.n);
  N_Vector y = N_VNew_Serial(n, ctx);
  for (std::size_t i = 0; i < p.n; ++i) NV_Ith_S(y, i) = p.y0[i];
  void* mem = CVodeCreate(p.stiff ? CV_BDF : CV_ADAMS, ctx);
  check(CVodeInit(mem, cv_rhs, 0.0, y));
  check(CVodeSetUserData(mem, &p));
  check(CVodeSStolerances(mem, rtol, atol));
  check(CVodeSetMaxNumSteps(mem, 10000000));
  check(CVodeSetStopTime(mem, p.t_end));
  SUNMatrix m = p.band >= 0 ? SUNBandMatrix(n, p.band, p.band, ctx) : SUNDenseMatrix(n, n, ctx);
  SUNLinearSolver ls = p.band >= 0 ? SUNLinSol_Band(y, m, ctx) : SUNLinSol_Dense(y, m, ctx);
  check(CVodeSetLinearSolver(mem, ls, m));
  realtype t = 0.0;
  check(CVode(mem, p.t_end, y, &t, CV_NORMAL));
  Vec out = ok ? Vec(NV_DATA_S(y), NV_DATA_S(y) + p.n) : Vec{};
  CVodeFree(&mem);
  SUNLinSolFree(ls);
  SUNMatDestroy(m);
  N_VDestroy(y);
  SUNContext_Free(&ctx);
  return out;
}

}  // namespace gbode_problems
