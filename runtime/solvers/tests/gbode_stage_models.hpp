// Small stage systems and settings shared by the tests of the generic stage-equation solves.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "quarbel_solvers/gbode/tableau.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_solvers::test_support {

// Installs a flag record with the Newton settings of the stage solves (and nothing else).
inline void set_newton_flags(std::optional<double> ftol, std::optional<std::int32_t> max_steps,
                             std::optional<std::array<std::int32_t, 4>> updates) {
  simflags::SimFlags f;
  f.newtonFTol = ftol;
  f.newtonMaxSteps = max_steps;
  f.newtonJacUpdates = updates;
  simflags::set_flags(std::move(f));
}

// f0 = x0^2, f1 = x1^2 + x0. The stage x = known + f(x) with known (0.21, -0.09) has the root
// (0.3, 0.3) next to the start (0.2, 0.2).
inline void squares(double, std::span<const double> x, std::span<double> f) {
  f[0] = x[0] * x[0];
  f[1] = x[1] * x[1] + x[0];
}
inline void squares_product(double, std::span<const double> x, std::span<const double> s,
                            std::span<double> out) {
  out[0] = 2 * x[0] * s[0];
  out[1] = s[0] + 2 * x[1] * s[1];
}

// Radau IIA with two stages.
inline gbode::tableau::Tableau radau2() {
  gbode::tableau::Tableau t;
  t.stages = 2;
  t.a = {5.0 / 12, -1.0 / 12, 3.0 / 4, 1.0 / 4};
  t.b = {3.0 / 4, 1.0 / 4};
  t.c = {1.0 / 3, 1.0};
  return t;
}

}  // namespace quarbel_solvers::test_support
