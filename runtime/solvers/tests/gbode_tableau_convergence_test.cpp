// Observed convergence order of every Runge-Kutta record of the catalogue, with the tests'
// fixed-step stepper (gbode_stepper.hpp: implicit stages by Newton's method, coupled stages
// together), against analytic solutions: y' = lambda y, the harmonic oscillator, and the
// nonlinear system
// x' = x - y - x(x^2+y^2), y' = x + y - y(x^2+y^2), whose solution from (0.3, 0.1) has radius
// 1/sqrt(1 + (1/r0^2 - 1) e^(-2t)) and angle theta0 + t. Each of b and bt propagates in turn.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "gbode_catalogue.hpp"
#include "gbode_stepper.hpp"

namespace {

namespace tb = quarbel_solvers::gbode::tableau;
namespace td = quarbel_solvers::gbode::tableau_data;
using gbode_test::Record;
using td::GbMethod;
using gbode_test::Mat;
using gbode_test::Problem;
using gbode_test::Vec;
using gbode_test::limit_cycle;
using gbode_test::step;

constexpr double lambda = -1.0;

const Problem& decay() {
  static const Problem p{
      "decay",
      [](double, const Vec& y) { return Vec{lambda * y[0], lambda * y[1]}; },
      [](double, const Vec&) { return Mat{lambda, 0.0, 0.0, lambda}; },
      [](double t) { return Vec{std::exp(lambda * t), 0.5 * std::exp(lambda * t)}; },
      2.0,
      false};
  return p;
}

const Problem& oscillator() {
  static const Problem p{"oscillator",
                         [](double, const Vec& y) { return Vec{y[1], -y[0]}; },
                         [](double, const Vec&) { return Mat{0.0, 1.0, -1.0, 0.0}; },
                         [](double t) { return Vec{std::cos(t), -std::sin(t)}; },
                         2.0,
                         false};
  return p;
}

// P with time scaled by SIGMA: y' = sigma f(sigma t, y) over the same interval, whose solution
// is the exact solution at sigma t.
Problem scaled(const Problem& p, double sigma) {
  return Problem{p.name,
                 [f = p.f, sigma](double t, const Vec& y) {
                   const Vec v = f(sigma * t, y);
                   return Vec{sigma * v[0], sigma * v[1]};
                 },
                 [j = p.jacobian, sigma](double t, const Vec& y) {
                   const Mat m = j(sigma * t, y);
                   return Mat{sigma * m[0], sigma * m[1], sigma * m[2], sigma * m[3]};
                 },
                 [e = p.exact, sigma](double t) { return e(sigma * t); }, p.t_end, p.nonlinear};
}

double global_error(const tb::Tableau& tab, std::span<const double> w, const Problem& p,
                    double h) {
  const long steps = std::lround(p.t_end / h);
  Vec y = p.exact(0.0);
  std::vector<Vec> k;
  for (long n = 0; n < steps; ++n) y = step(tab, w, p, static_cast<double>(n) * h, y, h, k);
  const Vec e = p.exact(p.t_end);
  return std::max(std::fabs(y[0] - e[0]), std::fabs(y[1] - e[1]));
}

// Coarsest step of the halvings: large for the high orders, so that two halvings stay above
// rounding; the first-order formula of fehlberg12 needs steps below 2e-3. The fully implicit
// methods of order 10 and more start from one step over the whole interval. Their stages are
// solved as one system, so they take fewer halvings: the low orders of their embedded weights
// show by h = 2^-9.
double coarsest_step(const tb::Tableau& tab, int order) {
  if (gbode_test::has_upper_entries(tab) && order >= 10) return 2.0;
  return order >= 6 ? 1.0 : 0.5;
}
int halvings(const Record& r, const tb::Tableau& tab, bool embedded) {
  if (r.method == GbMethod::fehlberg12 && embedded) return 14;
  if (gbode_test::has_upper_entries(tab)) return 8;
  return 12;
}

// Errors below this are rounding; the late-settling high-order methods (below) are followed a
// halving further.
constexpr double rounding_floor = 1e-13;
constexpr double late_rounding_floor = 1e-14;

struct Observed {
  double order = 0.0;       // on the finest halving whose errors stay above the floor
  double coarser = 0.0;     // the halving before it
  bool found = false;
};

Observed observe(const tb::Tableau& tab, std::span<const double> w, const Problem& p, int order,
                 int count, double floor, const std::string& label) {
  Observed o;
  double h = coarsest_step(tab, order);
  double prev = global_error(tab, w, p, h);
  std::printf("  %-14s %-11s h=%-10.3g err=%.3e\n", label.c_str(), p.name, h, prev);
  double last_order = 0.0;
  for (int k = 1; k <= count; ++k) {
    h /= 2;
    const double e = global_error(tab, w, p, h);
    const double q = std::log2(prev / e);
    std::printf("  %-14s %-11s h=%-10.3g err=%.3e order %.2f\n", label.c_str(), p.name, h, e, q);
    if (e > floor && prev > floor) {
      o.coarser = o.found ? last_order : q;
      o.order = q;
      o.found = true;
      last_order = q;
    }
    if (e <= floor) break;
    prev = e;
  }
  return o;
}

class ObservedOrder : public ::testing::TestWithParam<Record> {};

TEST_P(ObservedOrder, MatchesTheStatedOrderOfEachWeightVector) {
  const Record& rec = GetParam();
  const tb::Tableau tab = gbode_test::build(rec);
  struct Weights {
    const char* label;
    std::span<const double> w;
    int order;
    bool embedded;
  };
  std::vector<Weights> all{{"b", tab.b, tab.order, false}};
  if (tab.bt) all.push_back({"bt", *tab.bt, tab.order_embedded, true});
  for (const Weights& wt : all) {
    // The leading error coefficients of the 10th- to 14th-order methods are so small that on
    // the nonlinear problem their errors reach rounding before the orders settle: there the
    // orders must fall towards the stated one from at most 4 above (their order conditions
    // are checked exactly by the rooted-tree test).
    // The embedded weights of the fully implicit methods carry the rounding of the coupled
    // Newton solves over many steps: they keep the ordinary floor.
    const bool coupled = gbode_test::has_upper_entries(tab);
    const bool settles_late = tab.order >= 10 && !(coupled && wt.embedded);
    // The fully implicit methods of order 10 and more reach rounding within one halving of a
    // single step over [0, 2]: they run on the problems with time scaled by 3.
    const bool scaled_time = coupled && wt.order >= 10;
    const Problem decay3 = scaled(decay(), 3.0), oscillator3 = scaled(oscillator(), 3.0),
                  cycle3 = scaled(limit_cycle(), 3.0);
    const std::vector<const Problem*> problems =
        scaled_time ? std::vector<const Problem*>{&decay3, &oscillator3, &cycle3}
                    : std::vector<const Problem*>{&decay(), &oscillator(), &limit_cycle()};
    for (const Problem* p : problems) {
      const std::string label = rec.name + ":" + wt.label;
      const Observed o = observe(tab, wt.w, *p, wt.order, halvings(rec, tab, wt.embedded),
                                 settles_late ? late_rounding_floor : rounding_floor, label);
      ASSERT_TRUE(o.found) << label << " " << p->name;
      if (scaled_time && p->nonlinear) {
        // On the nonlinear problem the errors of these methods fall from 1e-2 to rounding in
        // three or four halvings, with observed orders scattered around the stated one (for
        // radauIIA7 6.4, 13.5, 12.0): the finest one must lie within 1.5 below and 4 above.
        EXPECT_GE(o.order, wt.order - 1.5) << label << " " << p->name;
        EXPECT_LE(o.order, wt.order + 4.0) << label << " " << p->name;
        continue;
      }
      EXPECT_GE(o.order, wt.order - 0.5) << label << " " << p->name;
      if (p->nonlinear && o.order > wt.order + 0.5) {
        // A formula whose orders still fall towards the stated one may exceed it by up to 1.
        EXPECT_LT(o.order, o.coarser) << label << " " << p->name;
        EXPECT_LE(o.order, wt.order + (settles_late ? 4.0 : 1.0)) << label << " " << p->name;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, ObservedOrder,
                         ::testing::ValuesIn(gbode_test::runge_kutta_records()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Collocation, ObservedOrder,
                         ::testing::ValuesIn(gbode_test::collocation_records()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(SinglyImplicit, ObservedOrder,
                         ::testing::ValuesIn(gbode_test::sirk_records()),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Firk7, ObservedOrder,
                         ::testing::ValuesIn(gbode_test::firk7_records()),
                         [](const auto& info) { return info.param.name; });

// After one step of size h from the start of the nonlinear problem, the continuous extension at
// theta = 1/2 is off by O(h^(q+1)).
class InterpolantOrder : public ::testing::TestWithParam<gbode_test::DenseCase> {};

TEST_P(InterpolantOrder, LocalErrorAtTheMidpointFallsLikeHToTheOrderPlusOne) {
  const gbode_test::DenseCase& c = GetParam();
  const tb::Tableau tab = td::builder_of(c.method)(false);
  const Problem& p = limit_cycle();
  const Vec y0 = p.exact(0.0);
  std::vector<double> w(tab.stages);
  c.fn(w, 0.5);
  double prev = 0.0, order = 0.0;
  bool found = false;
  double h = 0.4;
  for (int k = 0; k < 8; ++k, h /= 2) {
    std::vector<Vec> ks;
    (void)step(tab, tab.b, p, 0.0, y0, h, ks);
    Vec y = y0;
    for (std::size_t j = 0; j < tab.stages; ++j) {
      for (int d = 0; d < 2; ++d) y[d] += 0.5 * h * w[j] * ks[j][d];
    }
    const Vec e = p.exact(0.5 * h);
    const double err = std::max(std::fabs(y[0] - e[0]), std::fabs(y[1] - e[1]));
    if (k > 0 && err > 1e-14) {
      order = std::log2(prev / err);
      found = true;
    }
    std::printf("  %-20s h=%-8.4g err=%.3e\n", c.name, h, err);
    prev = err;
  }
  ASSERT_TRUE(found);
  EXPECT_GE(order, c.order + 1 - 0.5) << c.name;
  EXPECT_LE(order, c.order + 1 + c.midpoint_excess) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Catalogue, InterpolantOrder,
                         ::testing::ValuesIn(gbode_test::dense_cases()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Collocation, InterpolantOrder,
                         ::testing::ValuesIn(gbode_test::collocation_dense_cases()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(SinglyImplicit, InterpolantOrder,
                         ::testing::ValuesIn(gbode_test::sirk_dense_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Firk7, InterpolantOrder,
                         ::testing::ValuesIn(gbode_test::firk7_dense_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
