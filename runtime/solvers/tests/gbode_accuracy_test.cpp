// Adaptive integration against tight CVODE references: the global error follows the tolerance
// and stays within 100 tol for the diagonally implicit default method on stiff problems (with
// the internal and the generic stage solver) and for explicit methods on the Arenstorf orbit.
//
// QUARBEL_GBODE_ACCURACY_TOLS (default 4) sets how many of the tolerances 1e-4, 1e-5, ...,
// 1e-10 are run; the Brusselators run at most the first three.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "gbode_problems.hpp"
#include "ode_models.hpp"
#include "quarbel_solvers/gbode/gbode.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace {

namespace gb = quarbel_solvers::gbode;
namespace simflags = quarbel_solvers::simflags;
using quarbel_solvers::test_support::ProductOde;
using Vec = std::vector<double>;
using gbode_problems::Problem;
using gbode_problems::arenstorf;
using gbode_problems::brusselator;
using gbode_problems::global_error;
using gbode_problems::reference;
using gbode_problems::robertson;

struct Outcome {
  Vec y;
  std::uint64_t steps = 0;
};

Outcome ours(const Problem& p, const std::vector<simflags::NamedText>& flags, double tol) {
  simflags::SimFlags f;
  f.gb_options = flags;
  simflags::set_flags(std::move(f));
  const std::size_t colours = p.colours.size();
  auto made = gb::Gbode::make(p.n, 0, colours, false, false, {tol, tol}, {});
  EXPECT_TRUE(made.has_value());
  gb::Gbode g = std::move(*made);
  g.h_init = p.t_end / 500;
  g.t_stop = p.t_end;
  ProductOde ode(p.n, [&p](double t, std::span<const double> x, std::span<double> dx) {
    p.f(t, x.data(), dx.data());
  });
  ode.rows = p.rows;
  ode.colours = p.colours;
  double time = 0.0;
  Vec y = p.y0;
  auto r = g.step(ode, time, y, p.t_end, 1e300);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return {y, g.stat_steps};
}

std::size_t tolerance_count() {
  const char* env = std::getenv("QUARBEL_GBODE_ACCURACY_TOLS");
  const long count = env != nullptr ? std::strtol(env, nullptr, 10) : 4;
  return static_cast<std::size_t>(std::clamp(count, 1L, 7L));
}

struct Case {
  std::string name;
  std::function<Problem()> problem;
  std::vector<simflags::NamedText> flags;
  std::size_t max_tolerances = 7;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Accuracy : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { simflags::set_flags({}); }
};

TEST_P(Accuracy, GlobalErrorFollowsTheTolerance) {
  const Case& c = GetParam();
  Problem p = c.problem();
  const Vec ref = reference(p, 1e-13, 1e-14);
  ASSERT_EQ(ref.size(), p.n) << "CVODE failed";
  const std::size_t count = std::min(tolerance_count(), c.max_tolerances);
  double first = 0.0;
  std::uint64_t previous_steps = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const double tol = std::pow(10.0, -4.0 - static_cast<double>(k));
    const Outcome run = ours(p, c.flags, tol);
    const double e = global_error(run.y, ref);
    EXPECT_LE(e, 100 * tol) << "tol " << tol << " steps " << run.steps;
    // A tighter tolerance never takes fewer steps.
    EXPECT_GE(run.steps, previous_steps) << "tol " << tol;
    if (k == 0) first = e;
    // Two decades tighter, the error is at least one decade smaller.
    if (k >= 2) {
      EXPECT_LE(e, 0.1 * first) << "tol " << tol;
    }
    std::printf("%s tol %.0e error %.3e steps %llu\n", c.name.c_str(), tol, e,
                static_cast<unsigned long long>(run.steps));
    previous_steps = run.steps;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Problems, Accuracy,
    ::testing::Values(Case{"robertson_esdirk4_internal", robertson, {}},
                      Case{"robertson_esdirk4_newton", robertson, {{"gbnls", "newton"}}},
                      Case{"brusselator_esdirk4_internal", [] { return brusselator(500); }, {}, 3},
                      // The own Newton of the generic stage solve is dense: 40 cells.
                      Case{"brusselator40_esdirk4_newton", [] { return brusselator(40); },
                           {{"gbnls", "newton"}}, 3},
                      Case{"arenstorf_dopri45", arenstorf, {{"gbm", "dopri45"}}},
                      Case{"arenstorf_tsit5", arenstorf, {{"gbm", "tsit5"}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
