// Small stage systems and settings shared by the tests of the generic stage-equation solves.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ode_models.hpp"
#include "quarbel_solvers/gbode/tableau.hpp"
#include "quarbel_solvers/ode.hpp"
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

// A reaction-diffusion chain of n states, f_i = c (y_{i-1} - 2 y_i + y_{i+1}) - y_i^3 (zero
// outside), with its tridiagonal pattern in three colours and, when asked, its exact products.
class ChainOde final : public PlainOde {
 public:
  ChainOde(std::size_t n, double coupling, bool products)
      : PlainOde(n, 1.0, 1e300, -1e300), n_(n), c_(coupling), products_(products) {
    rows_.resize(n);
    for (std::size_t col = 0; col < n; ++col)
      for (std::size_t r = col > 0 ? col - 1 : 0; r <= std::min(n - 1, col + 1); ++r)
        rows_[col].push_back(static_cast<std::uint32_t>(r));
    colours_.resize(std::min<std::size_t>(3, n));
    for (std::size_t col = 0; col < n; ++col)
      colours_[col % 3].push_back(static_cast<std::uint32_t>(col));
  }
  void rhs(const double* y, double* f) const {
    for (std::size_t i = 0; i < n_; ++i) {
      const double left = i > 0 ? y[i - 1] : 0.0, right = i + 1 < n_ ? y[i + 1] : 0.0;
      f[i] = c_ * (left - 2 * y[i] + right) - y[i] * y[i] * y[i];
    }
  }
  // Entry (r, col) of the Jacobian at y, for |r - col| <= 1.
  double jacobian(const double* y, std::size_t r, std::size_t col) const {
    return r == col ? -2 * c_ - 3 * y[col] * y[col] : c_;
  }
  quarbel::Status eval(double, std::span<const double> x, std::span<double> f) override {
    rhs(x.data(), f.data());
    return {};
  }
  quarbel::Status eval_zc(double, std::span<const double>, std::span<double>) override {
    return {};
  }
  quarbel::Result<bool> accept(double, std::span<const double>, std::span<double>,
                               std::span<double>) override {
    return false;
  }
  const IndexLists& jac_colors() const override { return colours_; }
  const IndexLists& jac_rows_by_col() const override { return rows_; }
  bool jacobian_vector(double, std::span<const double> x, std::span<const double> s,
                       std::span<double> out) override {
    if (!products_) return false;
    for (std::size_t i = 0; i < n_; ++i) {
      const double left = i > 0 ? s[i - 1] : 0.0, right = i + 1 < n_ ? s[i + 1] : 0.0;
      out[i] = c_ * (left - 2 * s[i] + right) - 3 * x[i] * x[i] * s[i];
    }
    return true;
  }
  bool has_jacobian_vector() const override { return products_; }

 private:
  std::size_t n_;
  double c_;
  bool products_;
  IndexLists rows_, colours_;
};

}  // namespace quarbel_solvers::test_support
