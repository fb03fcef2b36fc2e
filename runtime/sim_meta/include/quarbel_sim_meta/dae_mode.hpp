// DAE mode: the model is evaluated through evaluateDAEResiduals, whose residuals are zero when
// the state derivatives and the algebraic variables are consistent with the states.
//
// DaeSolve is the description the IDA set-up keeps for its callbacks; dae_solve_explicit is the
// model-exchange derivative evaluation, which solves the residuals for the derivatives and the
// algebraic variables at the current time and states.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_sim_meta/engine.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/sim_meta.hpp"

namespace quarbel_sim_meta::driver {

// The DAE-mode description of the IDA set-up. IDA's vector y holds the states followed by the
// algebraic variables; the residual vector has residual_count entries.
struct DaeSolve {
  std::vector<std::int32_t> alg_offsets;  // offsets (from the time address) of the algebraics
  std::vector<double> ids;  // 1.0 per state (differential), 0.0 for the rest up to the residuals
  std::uint64_t residual_count = 0;
  std::uint64_t state_count = 0;
  std::uint32_t residual_offset = 0;  // the Layout's DAE residual array
  std::uint32_t state_offset = 0;     // the state array; the derivatives follow it

  // The description of a DAE-mode layout and its metadata.
  static DaeSolve create(const Layout& layout, const DaeInfo& dae);
};

inline constexpr std::string_view DAE_LAYOUT_MISMATCH =
    "DAE-mode metadata disagrees with the layout";
inline constexpr std::string_view DAE_NOT_SOLVED =
    "the derivatives of the DAE-mode model could not be solved for (the Newton iteration over "
    "the residual did not converge)";

// Solves evaluateDAEResiduals(EVAL_DYNAMIC) = 0 for the n state derivatives and the algebraic
// variables of `dae` with KINSOL, from their current values at the current time, and leaves the
// solution in model memory. Nothing happens without DAE residuals. Fails with
// DAE_LAYOUT_MISMATCH (before any model call) when the residual count is not n plus the number
// of algebraic variables, with the model's error when a residual evaluation failed, and with
// DAE_NOT_SOLVED when the iteration did not converge. The metadata's DAE Jacobian gives the
// sparsity pattern and the column colours when it describes r columns with rows below r;
// otherwise every column is taken as full and uncoloured.
quarbel::Status dae_solve_explicit(SimEngine& engine, std::uint32_t base, const Layout& layout,
                                   const DaeInfo& dae);

}  // namespace quarbel_sim_meta::driver
