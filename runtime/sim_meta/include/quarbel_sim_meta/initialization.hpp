// Initialization: one model instance from its start values to a consistent state at the
// initialization time.
//
// init_model applies the start values and their corrections, refreshes the static data of the
// algebraic systems, solves the initial equations (directly, or along a homotopy path from the
// simplified lambda = 0 problem), checks the removed initial equations, reports parameters and
// solution, sets up the dynamic state selection and brings the discrete part (pre values,
// relations, samples, zero crossings, assertions) in line before integration starts. The two
// wrappers add the terminate check: run_initialization for the FMU path (no metadata),
// run_initialization_model for the runtime's C entry with the instance's metadata.
//
// Words of model memory are base + the Layout's offsets. Errors are the engine's texts, passed
// on unchanged, and three of this module's own: ASSERTION_FAILED when an algebraic system
// stayed failed, INITIALIZATION_FAILED when the removed initial equations are not satisfied.
// On an error model memory holds what the steps before it wrote (the initial flag stays 1).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "quarbel/result.hpp"
#include "quarbel_sim_meta/engine.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/sim_meta.hpp"
#include "quarbel_sim_meta/state_selection.hpp"

namespace quarbel_sim_meta::driver {

// "initialization failed" (21 bytes).
inline constexpr std::string_view INITIALIZATION_FAILED = "initialization failed";
// The error text with which functionRemovedInitialEquations reports inconsistent equations.
inline constexpr std::string_view REMOVED_EQUATIONS_INCONSISTENT =
    "the removed initial equations are inconsistent";
// The file name that follows the model prefix and an underscore.
inline constexpr std::string_view HOMOTOPY_PATH_SUFFIX = "equidistant_global_homotopy.csv";

// Solves the initial equations at lambda = 1: writes 1.0 at lambda_off and 0 at failed_off,
// runs functionInitialEquations and reads the failed-system word; a failed system is reported
// (report_nls_failure_at) and gives ASSERTION_FAILED.
quarbel::Status direct_initial_solve(SimEngine& engine, std::uint32_t base,
                                     std::uint32_t lambda_off, std::uint32_t failed_off);

// The whole initialization at `time`; returns the instance's fresh state selection. `inputs`
// go to the external input of the start values; `meta`, when given, adds the warnings logged
// first, the event dump, the homotopy path file, the parameter printout, the solution dump and
// the texts of the removed initial equations.
quarbel::Result<StateSelection> init_model(SimEngine& engine, std::uint32_t base,
                                           const Layout& layout, std::span<const InputVar> inputs,
                                           double time, std::span<const StateSetInfo> sets,
                                           const SimMeta* meta);

// init_model without metadata, then the terminate check: a model that called terminate()
// gets its report (at initialization); an error of the report is returned.
quarbel::Result<StateSelection> run_initialization(SimEngine& engine, std::uint32_t base,
                                                   const Layout& layout,
                                                   std::span<const InputVar> inputs, double time,
                                                   std::span<const StateSetInfo> sets);

// init_model with the metadata's layout, inputs, start time and state sets, then the event
// status on LOG_EVENTS and the terminate check.
quarbel::Result<StateSelection> run_initialization_model(SimEngine& engine, std::uint32_t base,
                                                         const SimMeta& meta);

// The LOG_INIT_V block "parameter values": per kind the parameters with their start (the
// parameter override of the slot, else its imported start, else the metadata's) and their
// current value. Nothing when LOG_INIT_V is off.
void log_parameter_values(SimEngine& engine, std::uint32_t base, const SimMeta& meta);

// The LOG_SOTI block "### SOLUTION OF THE INITIALIZATION ###": states, derivatives, other
// reals, integer, boolean and string variables with start, nominal, value and pre value.
// Nothing when LOG_SOTI is off.
void log_initial_solution(SimEngine& engine, std::uint32_t base, const SimMeta& meta);

}  // namespace quarbel_sim_meta::driver
