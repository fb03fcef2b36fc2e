// The fixed-step explicit Euler integrator of the integration method "euler".
//
// One step predicts x + (t_next - t) f(t, x) through the Ode interface and closes it with the
// event bracket, so that a state event ends the step at the located crossing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_solvers/events.hpp"
#include "quarbel_solvers/ode.hpp"

namespace quarbel_solvers::fixedstep {

struct FixedStep {
  // For a model with n states and m zero-crossing functions.
  FixedStep(std::size_t n, std::size_t m);

  // One Euler step from T to T_NEXT. X holds at least n states (the first n are used), XDOT at
  // least n derivatives f(t, x), left by the previous step or computed by the caller before the
  // first one. On success T is the event time when a zero crossing changed sign, else T_NEXT; X
  // holds the states there and XDOT f(t, x) for them; the event time is returned. A model error
  // ends the step with its text: before the prediction is closed T and X are unchanged, an error
  // of the final evaluation comes after they were updated.
  quarbel::Result<std::optional<double>> step(Ode& model, double& t, std::span<double> x,
                                              double t_next, std::span<double> xdot);

  std::vector<double> x_next;  // the Euler prediction
  events::Bracket bracket;     // after a step: the final bracket's left end and the crossings
  std::size_t n;               // number of states
  std::uint64_t steps = 0;     // steps taken
};

}  // namespace quarbel_solvers::fixedstep
