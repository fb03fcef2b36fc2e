// Support of the DASKR driver: DASKR's optional inputs from the simulation flags, and the
// restart of an integration whose first step failed.
//
// The arrays are DASKR's own (owned by the caller): INFO (integer options), RWORK (real work
// array) and IWORK (integer work array). The comments number their entries from 1 as DASKR
// does: INFO(9) is info[8].
#pragma once

#include <cstdint>
#include <quarbel/result.hpp>
#include <span>

namespace quarbel_solvers::dassl {

// Sets DASKR's optional inputs from the calling thread's flags:
// - -maxIntegrationOrder given: INFO(9) := 1, IWORK(3) := the order;
// - -maxStepSize given, else -noEquidistantOutputTime given: INFO(7) := 1, RWORK(2) := that
//   value (the maximum step size);
// - -initialStepSize given: INFO(8) := 1, RWORK(3) := the value.
// Entries whose flag is not given are left unchanged. Fails, changing nothing, when INFO has
// fewer than 9 entries or RWORK or IWORK fewer than 3.
quarbel::Status limits(std::span<std::int32_t> info, std::span<double> rwork,
                       std::span<std::int32_t> iwork);

// INFO(8) := 1 when -initialStepSize is given, else 0 (DASKR chooses the initial step). Fails,
// changing nothing, when INFO has fewer than 8 entries.
quarbel::Status reset_initial_step(std::span<std::int32_t> info);

// The most restarts `restart_first_step` grants one integration start.
inline constexpr std::int32_t max_first_step_restarts = 3;

// Whether DASKR should be called again after `idid`: only when the corrector failed to converge
// (IDID = -7) before any step was taken (IWORK(11) = 0) and `attempts` (the caller's counter,
// reset for each new integration start) is below `max_first_step_restarts`. Then it increases
// `attempts`, logs on LOG_DASSL (when active) "The corrector could not converge on the first
// step. Restarting with initial step size {}." with RWORK(3), the step DASKR last tried, sets
// INFO(1) := 0 (start anew) and INFO(8) := 1 (take RWORK(3) as the initial step) and returns
// true. Otherwise, and when INFO has fewer than 8, RWORK fewer than 3 or IWORK fewer than 11
// entries, it changes nothing and returns false.
bool restart_first_step(std::int32_t idid, std::span<std::int32_t> info,
                        std::span<const double> rwork, std::span<const std::int32_t> iwork,
                        std::int32_t& attempts);

}  // namespace quarbel_solvers::dassl
