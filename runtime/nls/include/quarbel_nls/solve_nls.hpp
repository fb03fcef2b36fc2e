// The single entry of the nonlinear solvers: one solve of one torn nonlinear system.
//
// solve_nls prepares the start point (solution history, extrapolation, relations), picks the
// solvers from solverflags::NLS, runs them as a ladder with fallbacks (damped Newton, the mixed
// Newton / hybrid / homotopy sequence, the hybrid method, the backend's KINSOL solvers,
// Levenberg-Marquardt), retries from a solution kept for a later time and, during
// initialisation, falls back to homotopy (equidistant lambda steps, or the adaptive path
// following of the model's own homotopy). At the end it stores the solution, updates the
// statistics and writes the trace logs. All work storage lives for one call; everything it
// changes besides the caller's buffers, the history and the statistics is restored.
//
// Counters of quarbel_solvers::counters::STATS it increments: 4 call with a non-empty system;
// 5 residual evaluation; 6 Jacobian evaluation; 7 failed call; 8 run of the hybrid solver, of
// the plain damped Newton solver or of the final chain; 11 failed mixed Newton run; 12 history
// entry at the solve time; 14 solution stored while a newer history entry exists; 16 no history
// used; 24 homotopy steps.
#pragma once

#include <cstdint>

#include "quarbel_nls/contract.hpp"
#include "quarbel_nls/homotopy.hpp"

namespace quarbel_nls {

// Solves the system. Before the call the caller sets EVAL_CONTEXT and STEP_SIZE. Returns
//   0  solved: the solution has been written to the model and stored;
//   1  failed: NlsState::note_failure has been called and an error noted in Flags;
//   2  the casual tearing set failed and the model switched to its strict set
//      (NlsModel::strict_fallback returned true); nothing is stored or noted.
// Slices of the wrong length (NlsBuffers.values, .scaling and .later_values need n_eff values,
// NlsParams.nominal and .nominal_sign n, .bounds 2n) and a nested use of the model stop the
// process with a message.
std::uint32_t solve_nls(const NlsParams& params, NlsModel& model, NlsState& state,
                        NlsBuffers& buffers, const NlsBackend& backend);

}  // namespace quarbel_nls
