// Powell's hybrid method for a square system of nonlinear equations f(x) = 0.
//
// A trust-region iteration that combines Gauss-Newton and scaled steepest-descent steps along a
// dogleg path, works on a QR factorisation of the Jacobian, updates it by rank-1 (Broyden)
// corrections between Jacobian evaluations and re-evaluates the Jacobian (by forward
// differences, or through the caller's callback) when progress stalls. The algorithm and its
// constants are those of the published HYBRD/HYBRJ; the differences are in the interface (function
// objects, an abort check, a copy of every Jacobian, a five-valued status, no input validation,
// no printing) and in the forward-difference step (see hybrd_common).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace minpack {

// Outcome of a solve.
enum class HybrdStatus : uint8_t {
  // The trust radius fell to at most xtol times the scaled norm of x, or the residual norm is 0.
  converged = 0,
  // The number of residual evaluations reached maxfev.
  max_evaluations = 1,
  // xtol is too small: no further improvement of x is possible.
  xtol_too_small = 2,
  // No progress: five Jacobian evaluations without a good trial, or ten poor trials in a row.
  no_progress = 3,
  // The abort check returned true.
  aborted = 4,
};

// Residuals: reads x (n values), writes f (n values). Failures are reported through the abort
// check of HybrdOptions.
using Residuals = std::function<void(std::span<const double> x, std::span<double> f)>;

// Jacobian: reads x (n values), writes the n*n column-major Jacobian (element (i, j), 0-based, at
// j*n + i).
using Jacobian = std::function<void(std::span<const double> x, std::span<double> jac)>;

struct HybrdOptions {
  // Consulted after the first evaluation, after every Jacobian evaluation and after every trial
  // evaluation; true ends the solve with HybrdStatus::aborted.
  std::function<bool()> abort;
  // When non-empty: exactly n*n values that receive a copy of every Jacobian evaluated.
  std::span<double> jacobian_out;
  // When non-empty: at least n positive scale factors used throughout (not checked). When empty,
  // the scale factors come from the Jacobian's column norms and only ever grow.
  std::span<const double> diag;
};

// Solves f(x) = 0 for n equations in n unknowns.
//   fcn     residuals; jac: the Jacobian callback, or empty for forward differences.
//   x       in: the starting point; out: the best point found (the last accepted iterate).
//   fvec    out: the residuals at x.
//   xtol    relative tolerance on the scaled step (>= 0); maxfev: limit on fcn calls (the first,
//           n per difference Jacobian, one per trial; Jacobian callbacks are not counted);
//   epsfcn  relative error of the function values, used for the difference step;
//   factor  initial trust radius factor (> 0).
// The forward-difference step of column j is h = max(eps*m, eps) with
// eps = sqrt(max(epsfcn, machine epsilon)) and m = max(|x(j)|, |epsfcn*fvec(j)|), negated when
// fvec(j) < 0, then rounded to a representable step as (x(j) + h) - x(j).
// Bad values of n, xtol, maxfev or factor are not rejected. x or fvec shorter than n, diag
// shorter than n or a jacobian_out of another size than n*n is a programming error: the call
// stops the process with a diagnostic.
HybrdStatus hybrd_common(const Residuals& fcn, const Jacobian& jac, HybrdOptions& options,
                         std::size_t n, std::span<double> x, std::span<double> fvec, double xtol,
                         int maxfev, double epsfcn, double factor);

// hybrd_common with forward differences.
HybrdStatus hybrd_hooked(const Residuals& fcn, HybrdOptions& options, std::size_t n,
                         std::span<double> x, std::span<double> fvec, double xtol, int maxfev,
                         double epsfcn, double factor);

// hybrd_common with the Jacobian callback (epsfcn = 0).
HybrdStatus hybrj_hooked(const Residuals& fcn, const Jacobian& jac, HybrdOptions& options,
                         std::size_t n, std::span<double> x, std::span<double> fvec, double xtol,
                         int maxfev, double factor);

// Range limits of enorm: components at most rdwarf and at least rgiant/m are summed relative
// to their largest magnitude, those between as plain squares.
struct EnormRanges {
  double rdwarf;
  double rgiant;
};
inline constexpr EnormRanges published_enorm_ranges{3.834e-20, 1.304e19};

// Euclidean norm of v, guarded against overflow and underflow by summing small, intermediate
// and large components apart; 0 for an empty vector.
double enorm(std::span<const double> v);

namespace detail {
// The same computations with other range limits for the norm (the C translation of the
// published routines widens them for doubles). For tests that pin the port's arithmetic
// operation for operation against that translation; not for production use.
double enorm_with_ranges(EnormRanges ranges, std::span<const double> v);
HybrdStatus hybrd_common_with_ranges(EnormRanges ranges, const Residuals& fcn, const Jacobian& jac,
                                     HybrdOptions& options, std::size_t n, std::span<double> x,
                                     std::span<double> fvec, double xtol, int maxfev, double epsfcn,
                                     double factor);
}  // namespace detail

}  // namespace minpack
