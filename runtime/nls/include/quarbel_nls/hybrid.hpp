// Powell's hybrid method put to work on one torn nonlinear system: a single scaled run
// (hybrd_scaled) and the full solver with its ladder of retries (hybrd_c).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quarbel_nls/contract.hpp"

namespace quarbel_nls {

// One run of the hybrid method on the variables scaled by max(|x_i|, nominal_i) (1.0 when that
// is not positive), with finite differences. x: start point, the final point on return; fvec:
// the residuals there. True when sqrt(sum of fvec_i^2), summed in index order, is at most 1e-12
// (always for n = 0).
bool hybrd_scaled(std::size_t n, std::span<double> x, std::span<double> fvec,
                  std::span<const double> nominal, std::size_t maxfev, const ResidualFn& residual);

// The full hybrid solver: scales the variables (while hybrid_state is 1), runs the method,
// checks the result with its own residual test and on failure walks a fixed ladder of retries
// (smaller initial step bounds, perturbed and alternative start points, scaling switched off
// and on, its own diagonal scaling, relations switched on, looser tolerances up to 1e-7).
//   solution        receives the final point, solved or not (n values).
//   start, old, extrapolated: the start point, an earlier solution, the extrapolation (shown).
//   nominal, nominal_sign: n values each; bounds: 2n interleaved (min, max).
//   jacobian        the caller's analytic Jacobian, or empty for finite differences.
//   relation_mode   the relation mode the dispatcher read; relations are switched through
//                   state only when it is 1.
//   hybrid_state    per-system byte kept by the caller: 1 scales the variables; the ladder
//                   writes it and the value persists into the next call.
// Model failures arrive through Flags; none escapes. Returns true when solved.
bool hybrd_c(std::size_t n, std::span<double> solution, std::span<const double> start,
             std::span<const double> old, std::span<const double> extrapolated,
             std::span<const double> nominal, std::span<const double> nominal_sign,
             std::span<const double> bounds, const SolveContext& context,
             const ResidualFn& residual, const JacobianFn& jacobian,
             const std::int32_t& relation_mode, NlsState& state, std::uint8_t& hybrid_state);

}  // namespace quarbel_nls
