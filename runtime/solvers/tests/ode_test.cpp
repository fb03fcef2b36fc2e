#include "quarbel_solvers/ode.hpp"

#include <gtest/gtest.h>

#include "ode_models.hpp"

namespace {

using quarbel_solvers::Ode;
using quarbel_solvers::test_support::FunctionOde;

FunctionOde decay() {
  return FunctionOde(
      1, 1, [](double, std::span<const double> x, std::span<double> d) { d[0] = -x[0]; },
      [](double t, std::span<const double>, std::span<double> z) { z[0] = t - 0.5; });
}

TEST(Ode, DefaultHooksDoNothing) {
  FunctionOde model = decay();
  Ode& ode = model;
  ode.note_call();
  EXPECT_FALSE(ode.take_discard());
  EXPECT_EQ(ode.calls(), 0u);
}

TEST(Ode, CallsCountRightHandSidesAndAcceptingAcceptsOnly) {
  FunctionOde model = decay();
  Ode& ode = model;
  double x[1] = {2.0}, xdot[1] = {0.0}, z[1] = {0.0};
  ASSERT_TRUE(ode.eval(0.0, x, xdot));
  EXPECT_EQ(xdot[0], -2.0);
  ASSERT_TRUE(ode.eval_zc(0.25, x, z));
  EXPECT_EQ(z[0], -0.25);
  EXPECT_EQ(ode.calls(), 1u);
  ASSERT_TRUE(ode.eval_fast(0.0, x, xdot));
  EXPECT_EQ(ode.calls(), 2u);
  auto declined = ode.accept(1.0, x, xdot, z);
  ASSERT_TRUE(declined);
  EXPECT_FALSE(*declined);
  EXPECT_EQ(ode.calls(), 2u);
  model.accepting = true;
  auto accepted = ode.accept(1.0, x, xdot, z);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(*accepted);
  EXPECT_EQ(z[0], 0.5);
  EXPECT_EQ(ode.calls(), 3u);
}

TEST(Ode, ModelWithoutSparsityOffersNoJacobian) {
  FunctionOde model = decay();
  Ode& ode = model;
  EXPECT_TRUE(ode.jac_colors().empty());
  EXPECT_TRUE(ode.jac_rows_by_col().empty());
  EXPECT_FALSE(ode.has_jacobian_vector());
  double x[1] = {1.0}, values[1] = {0.0};
  EXPECT_FALSE(
      ode.jacobian_matrix(0.0, x, quarbel_solvers::JacobianMethodCode::colored_symbolical, values));
}

TEST(Ode, ZeroCrossingEvaluationWithoutCrossingsSucceeds) {
  FunctionOde model(1, 0, [](double, std::span<const double>, std::span<double> d) { d[0] = 1; });
  double x[1] = {0.0};
  EXPECT_TRUE(model.eval_zc(0.0, x, {}));
  EXPECT_TRUE(model.log.empty());
}

TEST(Ode, InjectedFailureIsReturnedAsText) {
  FunctionOde model = decay();
  model.fail_at = 1;
  double x[1] = {1.0}, xdot[1] = {0.0}, z[1] = {0.0};
  EXPECT_TRUE(model.eval(0.0, x, xdot));
  auto failed = model.eval_zc(0.0, x, z);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "model failed in z");
}

}  // namespace
