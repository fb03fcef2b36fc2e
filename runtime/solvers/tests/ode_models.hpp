// Small Ode models for the tests of the integrators: the right-hand side and the zero-crossing
// functions are given as functions, every call is recorded, and failures can be injected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarbel_solvers/ode.hpp"

namespace quarbel_solvers::test_support {

// The operations an integrator test model seldom needs, answered plainly: attributes from
// vectors, no Jacobian description, no evaluation contexts or fast states, no error catching.
// Models count their own evaluations in calls_.
class PlainOde : public Ode {
 public:
  PlainOde(std::size_t n, double nominal, double max, double min)
      : nominals_(n, nominal), maxs_(n, max), mins_(n, min) {}

  std::span<const double> nominals() const override { return nominals_; }
  double nominal_factor() const override { return 1.0; }
  std::span<const double> maxs() const override { return maxs_; }
  std::span<const double> mins() const override { return mins_; }
  const IndexLists& jac_colors() const override { return empty_; }
  const IndexLists& jac_rows_by_col() const override { return empty_; }
  bool jacobian_vector(double, std::span<const double>, std::span<const double>,
                       std::span<double>) override {
    return false;
  }
  bool has_jacobian_vector() const override { return false; }
  bool jacobian_matrix(double, std::span<const double>, JacobianMethodCode,
                       std::span<double>) override {
    return false;
  }
  void set_context_jacobian() override {}
  void set_context_algebraic() override {}
  void select_fast_states(std::span<const std::size_t>) override {}
  quarbel::Status eval_fast(double t, std::span<const double> x, std::span<double> xdot) override {
    return eval(t, x, xdot);
  }
  void restore_zc(std::span<const double>) override {}
  ErrorStageToken catch_begin() override { return {}; }
  bool catch_end(ErrorStageToken) override { return false; }
  std::uint64_t calls() const override { return calls_; }

 protected:
  std::vector<double> nominals_, maxs_, mins_;
  IndexLists empty_;
  std::uint64_t calls_ = 0;
};

class FunctionOde : public PlainOde {
 public:
  using Fn = std::function<void(double t, std::span<const double> x, std::span<double> out)>;

  FunctionOde(std::size_t n, std::size_t m, Fn rhs, Fn zc = {})
      : PlainOde(n, 1.0, 1e300, -1e300), n_(n), m_(m), rhs_(std::move(rhs)), zc_(std::move(zc)) {}

  // When set, accept does the bookkeeping itself (evaluates xdot and z) and returns true.
  bool accepting = false;
  // The evaluation with this 0-based number (counting eval, eval_zc and accept together) fails.
  std::optional<std::size_t> fail_at;
  // Every evaluation in order: 'f' eval, 'z' eval_zc, 'a' accept, with its time.
  std::string log;
  std::vector<double> times;
  std::vector<double> accepted_times;

  quarbel::Status eval(double t, std::span<const double> x, std::span<double> xdot) override {
    if (auto failed = record('f', t)) return *failed;
    ++calls_;
    rhs_(t, x.first(n_), xdot.first(n_));
    return {};
  }

  quarbel::Status eval_zc(double t, std::span<const double> x, std::span<double> z) override {
    if (m_ == 0) return {};
    if (auto failed = record('z', t)) return *failed;
    zc_(t, x.first(n_), z.first(m_));
    return {};
  }

  quarbel::Result<bool> accept(double t, std::span<const double> x, std::span<double> xdot,
                               std::span<double> z) override {
    if (!accepting) return false;
    if (auto failed = record('a', t)) return std::unexpected(failed->error());
    ++calls_;
    accepted_times.push_back(t);
    rhs_(t, x.first(n_), xdot.first(n_));
    if (m_ > 0) zc_(t, x.first(n_), z.first(m_));
    return true;
  }

 private:
  std::optional<quarbel::Status> record(char kind, double t) {
    const std::size_t number = log.size();
    log.push_back(kind);
    times.push_back(t);
    if (fail_at && *fail_at == number) {
      return quarbel::Status(quarbel::fail(std::string("model failed in ") + kind));
    }
    return std::nullopt;
  }

  std::size_t n_, m_;
  Fn rhs_, zc_;
};

// A FunctionOde with a sparsity description, bounds and an optional Jacobian-vector product;
// records the point of every evaluation and of every product, and the context switches.
class ProductOde : public FunctionOde {
 public:
  using Product = std::function<void(double t, std::span<const double> x,
                                     std::span<const double> seed, std::span<double> out)>;

  ProductOde(std::size_t n, Fn rhs, Product product = {})
      : FunctionOde(n, 0, std::move(rhs)), n_states(n), product_(std::move(product)) {}

  std::size_t n_states;
  IndexLists rows, colours;    // jac_rows_by_col and jac_colors
  bool products_work = true;   // jacobian_vector answers true
  std::vector<std::vector<double>> points;   // the state of every eval, in order
  std::vector<double> product_times;         // time of every product
  std::vector<std::vector<double>> product_points;
  std::vector<std::vector<double>> seeds;    // seed of every product
  std::string contexts;                      // 'j' set_context_jacobian, 'a' algebraic

  void set_nominal(std::size_t i, double v) { nominals_[i] = v; }
  void set_bounds(std::size_t i, double min, double max) {
    mins_[i] = min;
    maxs_[i] = max;
  }
  // Shortens the attribute lists (a model whose lists cover fewer states).
  void truncate_attributes(std::size_t nominals, std::size_t bounds) {
    nominals_.resize(nominals);
    mins_.resize(bounds);
    maxs_.resize(bounds);
  }

  const IndexLists& jac_colors() const override { return colours; }
  const IndexLists& jac_rows_by_col() const override { return rows; }
  bool has_jacobian_vector() const override { return static_cast<bool>(product_); }
  bool jacobian_vector(double t, std::span<const double> x, std::span<const double> seed,
                       std::span<double> out) override {
    if (!product_ || !products_work) return false;
    product_times.push_back(t);
    product_points.emplace_back(x.begin(), x.begin() + n_states);
    seeds.emplace_back(seed.begin(), seed.begin() + n_states);
    product_(t, x.first(n_states), seed.first(n_states), out.first(n_states));
    return true;
  }
  void set_context_jacobian() override { contexts.push_back('j'); }
  void set_context_algebraic() override { contexts.push_back('a'); }
  quarbel::Status eval(double t, std::span<const double> x, std::span<double> xdot) override {
    points.emplace_back(x.begin(), x.begin() + n_states);
    return FunctionOde::eval(t, x, xdot);
  }

 private:
  Product product_;
};

}  // namespace quarbel_solvers::test_support
