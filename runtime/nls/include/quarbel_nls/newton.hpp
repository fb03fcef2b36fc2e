// The damped Newton solver with a restart ladder (method code 3 of the dispatcher, and the
// Newton method of the Runge-Kutta stage solve). It writes no log lines.
#pragma once

#include <cstddef>
#include <span>

#include "quarbel_nls/contract.hpp"

namespace quarbel_nls {

// Solves residual(x) = 0 for n unknowns by damped Newton steps (damping rule from
// solverflags::NEWTON_STRATEGY), restarting from other points with a tolerance relaxed step by
// step: from x, start, the last end plus 1% of nominal*sign, nominal*sign (and start once more
// when relations is set), then up to four times from start with the tolerance (first 1e-6)
// multiplied by ten.
//   x        start of the first run; receives the last accepted iterate, solved or not.
//   start    restart point of several rungs (same length as x).
//   nominal, nominal_sign: n values each.
//   scaling  n divisors of the scaled residual norm; overwritten with the Jacobian's row maxima
//            (1e-16 for a zero row, 1.0 when not finite) whenever the Jacobian is evaluated.
//   analytic use `jacobian` (called with a private copy of x) instead of forward differences.
// Returns true when solved; false when an evaluation was refused (Flags.attempt_aborted) or the
// ladder is exhausted.
bool solve_newton_c(std::size_t n, std::span<double> x, std::span<const double> start,
                    std::span<const double> nominal, std::span<const double> nominal_sign,
                    std::span<double> scaling, bool relations, const ResidualFn& residual,
                    const JacobianFn& jacobian, bool analytic);

}  // namespace quarbel_nls
