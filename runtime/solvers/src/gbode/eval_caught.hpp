// One model evaluation of the integrator inside the model's error window.
#pragma once

#include <span>

#include "quarbel/result.hpp"
#include "quarbel_solvers/ode.hpp"

namespace quarbel_solvers::gbode::detail {

// f := f(t, x); the model's error text, else false when the model raised a failure inside the
// window.
inline quarbel::Result<bool> eval_caught(Ode& ode, double t, std::span<const double> x,
                                         std::span<double> f) {
  const ErrorStageToken token = ode.catch_begin();
  quarbel::Status r = ode.eval(t, x, f);
  const bool raised = ode.catch_end(token);
  if (!r) return std::unexpected(r.error());
  return !raised;
}

// f := the selective evaluation of the fast states at (t, x) (only their entries of f are
// meaningful); the model's error text, else false when the model raised a failure inside the
// window.
inline quarbel::Result<bool> eval_fast_caught(Ode& ode, double t, std::span<const double> x,
                                              std::span<double> f) {
  const ErrorStageToken token = ode.catch_begin();
  quarbel::Status r = ode.eval_fast(t, x, f);
  const bool raised = ode.catch_end(token);
  if (!r) return std::unexpected(r.error());
  return !raised;
}

}  // namespace quarbel_solvers::gbode::detail
