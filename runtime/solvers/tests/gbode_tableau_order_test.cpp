// Order conditions of the catalogue's Runge-Kutta records, checked by rooted trees: the weights b
// meet sum_i b_i g_i(t) = 1/gamma(t) for every tree up to `order`, bt up to `order_embedded`,
// and each fails at the next order. The elementary weights are computed in long double from the
// stored doubles; the tolerance of a tree is the rounding of those doubles, bounded by the same
// sum taken over absolute values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "gbode_catalogue.hpp"
#include "gbode_rooted_trees.hpp"

namespace {

using gbode_test::ElementaryWeights;
using gbode_test::Record;
using gbode_test::RootedTrees;

constexpr int max_tree_order = 15;
constexpr long double unit_roundoff = 0x1p-53L;

const RootedTrees& trees() {
  static const RootedTrees t(max_tree_order);
  return t;
}

TEST(RootedTrees, CountsPerOrderAreTheKnownSequence) {
  const std::vector<std::size_t> known{1,   1,    2,    4,     9,     20,    48,   115,
                                       286, 719, 1842, 4766, 12486, 32973, 87811};
  for (int n = 1; n <= max_tree_order; ++n) {
    EXPECT_EQ(trees().count(n), known[static_cast<std::size_t>(n) - 1]) << "order " << n;
  }
}

TEST(RootedTrees, DensitiesOfTheSmallTrees) {
  // Order 3: the tall tree [[.]] (gamma 6) and the bushy tree [., .] (gamma 3).
  const auto& t = trees();
  std::vector<long double> g3;
  for (std::size_t k = t.first[3]; k < t.first[4]; ++k) g3.push_back(t.gamma[k]);
  std::sort(g3.begin(), g3.end());
  EXPECT_EQ(g3, (std::vector<long double>{3.0L, 6.0L}));
  // Order 4: gammas 4, 8, 12, 24.
  std::vector<long double> g4;
  for (std::size_t k = t.first[4]; k < t.first[5]; ++k) g4.push_back(t.gamma[k]);
  std::sort(g4.begin(), g4.end());
  EXPECT_EQ(g4, (std::vector<long double>{4.0L, 8.0L, 12.0L, 24.0L}));
}

// Per order: the largest residual and the largest ratio of residual to rounding bound.
struct OrderResiduals {
  std::vector<long double> residual;  // index: order
  std::vector<long double> ratio;
};

OrderResiduals residuals(const ElementaryWeights& ew, const ElementaryWeights& ew_abs,
                         std::span<const double> w, int top) {
  OrderResiduals out;
  out.residual.assign(static_cast<std::size_t>(top) + 1, 0.0L);
  out.ratio.assign(static_cast<std::size_t>(top) + 1, 0.0L);
  for (int n = 1; n <= top; ++n) {
    std::vector<long double> bounds;
    ew_abs.visit(n, [&](std::size_t, std::span<const long double> g) {
      long double sum = 0.0L;
      for (std::size_t i = 0; i < w.size(); ++i) sum += std::fabs(w[i]) * g[i];
      bounds.push_back(sum);
    });
    std::size_t k = 0;
    ew.visit(n, [&](std::size_t t, std::span<const long double> g) {
      long double sum = 0.0L;
      for (std::size_t i = 0; i < w.size(); ++i) sum += w[i] * g[i];
      const long double r = std::fabs(sum - 1.0L / trees().gamma[t]);
      // Each coefficient of a product chain carries one rounding of its stored double.
      const long double bound = (n + 2) * unit_roundoff * (bounds[k++] + 1.0L / trees().gamma[t]);
      out.residual[static_cast<std::size_t>(n)] =
          std::max(out.residual[static_cast<std::size_t>(n)], r);
      out.ratio[static_cast<std::size_t>(n)] =
          std::max(out.ratio[static_cast<std::size_t>(n)], r / bound);
    });
  }
  return out;
}

class OrderConditions : public ::testing::TestWithParam<Record> {};

// Checks one weight vector of declared order P: conditions up to P hold to rounding (or to
// the published digits' accuracy ABS_TOL where the method's decimals are short), and the
// conditions of order P + 1 fail clearly.
void check_weights(const char* label, const ElementaryWeights& ew, const ElementaryWeights& ew_abs,
                   std::span<const double> w, int p, long double abs_tol) {
  const int top = std::min(p + 1, max_tree_order);
  const OrderResiduals r = residuals(ew, ew_abs, w, top);
  long double below = 0.0L;
  for (int n = 1; n <= top; ++n) {
    std::printf("  %-3s order %2d: largest residual %.3Le (%.1Lf x rounding)\n", label, n,
                r.residual[static_cast<std::size_t>(n)], r.ratio[static_cast<std::size_t>(n)]);
  }
  for (int n = 1; n <= p; ++n) {
    const long double res = r.residual[static_cast<std::size_t>(n)];
    below = std::max(below, res);
    if (abs_tol > 0.0L) {
      EXPECT_LE(res, abs_tol) << label << " order " << n;
    } else {
      EXPECT_LE(r.ratio[static_cast<std::size_t>(n)], 1.0L) << label << " order " << n;
    }
  }
  if (p + 1 <= max_tree_order) {
    const long double next = r.residual[static_cast<std::size_t>(p + 1)];
    EXPECT_GT(next, 100.0L * std::max(below, abs_tol)) << label << " fails at order " << p + 1;
    EXPECT_GT(r.ratio[static_cast<std::size_t>(p + 1)], 100.0L) << label;
  }
}

TEST_P(OrderConditions, WeightsMeetTheirOrderAndFailTheNext) {
  const Record& rec = GetParam();
  const auto tab = gbode_test::build(rec);
  const int p = tab.order;
  const int pe = tab.bt ? tab.order_embedded : 0;
  const int top = std::min(std::max(p, pe) + 1, max_tree_order);
  std::vector<double> abs_a(tab.a), abs_c(tab.c);
  for (auto& x : abs_a) x = std::fabs(x);
  for (auto& x : abs_c) x = std::fabs(x);
  const ElementaryWeights ew(trees(), top, tab.a, tab.c);
  const ElementaryWeights ew_abs(trees(), top, abs_a, abs_c);
  // Tsitouras publishes his coefficients to about 16 digits: the conditions hold to about
  // 1e-14 only.
  const long double abs_tol = rec.method == gbode_test::td::GbMethod::tsit5 ? 1e-14L : 0.0L;
  std::printf("%s: order %d, embedded %d\n", rec.name.c_str(), p, pe);
  check_weights("b", ew, ew_abs, tab.b, p, abs_tol);
  if (tab.bt) check_weights("bt", ew, ew_abs, *tab.bt, pe, abs_tol);
}

// rungekuttaSsc's c agrees with A's row sums only to about 3e-11: with the row sums in place of
// c, its second-order embedded weights hold only to that size, with c as stored to rounding.
TEST(OrderConditions, RungeKuttaSscHoldsWithItsStoredNodes) {
  const auto tab = quarbel_solvers::gbode::tableau_data::tab_rkssc(false);
  const std::size_t s = tab.stages;
  std::vector<double> row_sums(s, 0.0);
  for (std::size_t i = 0; i < s; ++i) {
    long double sum = 0.0L;
    for (std::size_t j = 0; j < s; ++j) sum += tab.a[i * s + j];
    row_sums[i] = static_cast<double>(sum);
  }
  const auto second_order_residual = [&](std::span<const double> c) {
    long double sum = 0.0L;
    for (std::size_t i = 0; i < s; ++i) sum += (*tab.bt)[i] * static_cast<long double>(c[i]);
    return std::fabs(sum - 0.5L);
  };
  EXPECT_LT(second_order_residual(tab.c), 1e-16L);
  EXPECT_GT(second_order_residual(row_sums), 1e-11L);
  EXPECT_LT(second_order_residual(row_sums), 1e-10L);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, OrderConditions,
                         ::testing::ValuesIn(gbode_test::runge_kutta_records()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Collocation, OrderConditions,
                         ::testing::ValuesIn(gbode_test::collocation_records()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(SinglyImplicit, OrderConditions,
                         ::testing::ValuesIn(gbode_test::sirk_records()),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Firk7, OrderConditions,
                         ::testing::ValuesIn(gbode_test::firk7_records()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
