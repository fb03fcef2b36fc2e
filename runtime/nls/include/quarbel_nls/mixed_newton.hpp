// The mixed Newton solver: the first solver of the dispatcher's mixed sequence. A damped Newton
// method on scaled variables whose first step comes from a total-pivot solve and later steps
// from an LU factorisation, with quadratic then cubic backtracking on the squared residual norm
// and counters that end the run on oscillation, stagnation or growth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quarbel_nls/contract.hpp"

namespace quarbel_nls {

struct NewtonOutcome {
  bool solved;   // what the dispatcher uses
  bool current;  // x holds the last accepted iterate (false: the previous point was kept)
};

// Runs the mixed Newton solver on n variables.
//   x           start point; the result on return (see NewtonOutcome).
//   nominal     n nominal values; bounds: interleaved (min, max) pairs, 2n values.
//   s           residual scales: read for the scaled error, rewritten with the row sums of
//               every Jacobian.
//   start_copy  receives x when the run settles its start point (same length as x).
//   residual    the dispatcher's counted residual; jacobian: its Jacobian source (used when
//               analytic, else forward differences bounded by the variables' maxima).
//   context     when present, the run writes its log lines (LOG_NLS_V, LOG_DT); with its
//               opening_block flag and LOG_NLS_V active the opening line opens a block on
//               LOG_NLS_V that stays open on return: the caller closes it.
//   casual      the system is a casual tearing set with a strict set behind it.
// Counters of quarbel_solvers::counters::STATS: 10 per iteration, 13 regular start point, 15
// varied start, 17 third failed start, 18 step not evaluable, 19 growth/oscillation/no progress,
// 20 iteration limit, 21 stuck far from a solution, 22 Jacobian failed, 23 LU failed.
NewtonOutcome newton_c(std::size_t n, std::span<double> x, std::span<const double> nominal,
                       std::span<const double> bounds, std::span<double> s,
                       std::span<double> start_copy, const ResidualFn& residual,
                       const JacobianFn& jacobian, bool analytic, const SolveContext* context,
                       bool casual);

// When LOG_NLS_V is active: the block "nls status" with one line per variable (name, value,
// nominal, min, max).
void log_nls_status(std::uint32_t equation_index, std::span<const double> x,
                    std::span<const double> scale, std::span<const double> bounds);

}  // namespace quarbel_nls
