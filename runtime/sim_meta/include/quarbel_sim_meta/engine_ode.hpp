// The model as an ODE for the library's integrators (quarbel_solvers::Ode) over a SimEngine.
//
// An EngineOde borrows the engine, the state attribute lists and the Jacobian description for
// the duration of one integrator call. With a Layout attached, accept() commits an accepted step
// (continuous evaluation, operator histories, derivatives and zero crossings); without one it
// answers false and the integrator evaluates derivatives and zero crossings itself.
#pragma once

#include <cstdint>
#include <span>

#include "quarbel_sim_meta/engine.hpp"
#include "quarbel_sim_meta/sim_meta.hpp"
#include "quarbel_solvers/ode.hpp"

namespace quarbel_sim_meta::driver {

// Where an EngineOde finds the model. The time, state, derivative and context addresses are
// model-memory addresses; the failed-system word and the zero-crossing array are offsets from
// the time address.
struct EngineOdeAddresses {
  std::uint32_t time = 0;
  std::uint32_t states = 0;
  std::uint32_t derivatives = 0;
  std::uint32_t failed_nls_off = 0;
  std::uint32_t context = 0;
  std::uint32_t zc_off = 0;
};

class EngineOde final : public quarbel_solvers::Ode {
 public:
  // `jac` may be null (no Jacobian description). `layout` may be null (accept() then answers
  // false); `last_row_time` receives the time of every step accept() commits without the
  // has_spatial flag, and may be null. Everything borrowed must outlive the adapter.
  EngineOde(SimEngine& engine, std::span<const double> nominals, std::span<const double> maxs,
            std::span<const double> mins, const JacAInfo* jac, double nominal_factor,
            EngineOdeAddresses addresses, const Layout* layout = nullptr,
            double* last_row_time = nullptr);

  quarbel::Status eval(double t, std::span<const double> x, std::span<double> xdot) override;
  quarbel::Status eval_zc(double t, std::span<const double> x, std::span<double> z) override;
  quarbel::Result<bool> accept(double t, std::span<const double> x, std::span<double> xdot,
                               std::span<double> z) override;
  std::span<const double> nominals() const override { return nominals_; }
  double nominal_factor() const override { return nominal_factor_; }
  std::span<const double> maxs() const override { return maxs_; }
  std::span<const double> mins() const override { return mins_; }
  const quarbel_solvers::IndexLists& jac_colors() const override;
  const quarbel_solvers::IndexLists& jac_rows_by_col() const override;
  bool jacobian_vector(double t, std::span<const double> x, std::span<const double> seed,
                       std::span<double> out) override;
  bool has_jacobian_vector() const override;
  bool jacobian_matrix(double t, std::span<const double> x,
                       quarbel_solvers::JacobianMethodCode method,
                       std::span<double> values) override;
  void set_context_jacobian() override;
  void set_context_algebraic() override;
  void select_fast_states(std::span<const std::size_t> states) override;
  quarbel::Status eval_fast(double t, std::span<const double> x,
                            std::span<double> xdot) override;
  void restore_zc(std::span<const double> z) override;
  quarbel_solvers::ErrorStageToken catch_begin() override;
  bool catch_end(quarbel_solvers::ErrorStageToken token) override;
  std::uint64_t calls() const override { return calls_; }
  void note_call() override {}
  bool take_discard() override { return false; }

 private:
  quarbel::Status put_point(double t, std::span<const double> x);

  SimEngine& engine_;
  std::span<const double> nominals_;
  std::span<const double> maxs_;
  std::span<const double> mins_;
  const JacAInfo* jac_;
  double nominal_factor_;
  std::uint64_t calls_ = 0;
  EngineOdeAddresses at_;
  const Layout* layout_;
  double* last_row_time_;
};

}  // namespace quarbel_sim_meta::driver
