#include "quarbel_solvers/fixedstep.hpp"

#include <algorithm>

namespace quarbel_solvers::fixedstep {

FixedStep::FixedStep(std::size_t n, std::size_t m) : x_next(n), bracket(n, m), n(n) {}

quarbel::Result<std::optional<double>> FixedStep::step(Ode& model, double& t, std::span<double> x,
                                                       double t_next, std::span<double> xdot) {
  if (x.size() < n || xdot.size() < n) {
    return quarbel::fail("fewer state values than the model has states");
  }
  bracket.t_left = t;
  std::copy_n(x.begin(), n, bracket.x_left.begin());
  if (!bracket.z.empty()) {
    if (auto evaluated = model.eval_zc(t, bracket.x_left, bracket.z); !evaluated) {
      return std::unexpected(evaluated.error());
    }
  }
  const double h = t_next - t;
  for (std::size_t i = 0; i < n; ++i) x_next[i] = x[i] + h * xdot[i];
  steps += 1;
  const quarbel::Result<events::Bracket::Closed> closed =
      bracket.close(model, x_next, t, t_next, xdot);
  if (!closed) return std::unexpected(closed.error());
  t = closed->event_time.value_or(t_next);
  std::copy_n(bracket.x_right.begin(), n, x.begin());
  if (!closed->derivatives_ready) {
    if (auto evaluated = model.eval(t, x.first(n), xdot.first(n)); !evaluated) {
      return std::unexpected(evaluated.error());
    }
  }
  return closed->event_time;
}

}  // namespace quarbel_solvers::fixedstep
