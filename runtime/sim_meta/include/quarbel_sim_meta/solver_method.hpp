// The choice of the integration method from the -s flag, the names of the integrator variants
// and the set-up notices a co-simulation FMU logs once when it is instantiated.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarbel/result.hpp"
#include "quarbel_sim_meta/sim_meta.hpp"

namespace quarbel_sim_meta::driver {

// The integrator variants in their fixed tag order. Tag 3 (the generic Runge-Kutta core) is
// kept as a placeholder: this runtime refuses that method, so no core is ever built with it.
enum class SolverTag : std::uint8_t { daskr = 0, cvode = 1, ida = 2, gbode = 3, euler = 4 };

// The method name of each variant, indexed by its tag.
inline constexpr std::array<std::string_view, 5> SOLVER_METHOD_NAMES{"dassl", "cvode", "ida",
                                                                     "gbode", "euler"};

inline constexpr std::string_view UNSUPPORTED_METHOD =
    "unsupported integration method (supported: `dassl`, `cvode`, `ida`, `euler`)";

// The integration method: "ida" in DAE mode; otherwise the calling thread's -s flag when given
// (by kind: a shorthand of the generic Runge-Kutta method reads "rungekutta"), else `name`
// (empty: "auto"). "auto" becomes "cvode" when CVODE is linked, else "dassl", with a notice on
// LOG_SOLVER. "dassl", "ida", "cvode", "euler", "dasslrt", "dassljac" and "optimization" are
// returned as they are; "gbode", its shorthands and every other name are refused.
quarbel::Result<std::string> resolve_solver_method(std::string_view name, bool dae_mode);

// The integrator set-up notices of a co-simulation FMU for the model's method (its cs_solver,
// DAE mode from the layout): the Jacobian notice for IDA, the CVODE configuration for a model
// with states. Nothing for a refused method.
void log_cs_solver_setup(const SimMeta& meta);

}  // namespace quarbel_sim_meta::driver
