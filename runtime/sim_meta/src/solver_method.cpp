/*
 * Turns a requested solver name and the run's flags into one concrete integration method, and logs
 * the setup that follows from it. The logging routine calls the resolver first, then branches on
 * its answer: the IDA path emits Jacobian warnings, the CVODE path works out a full configuration
 * and prints it. Both paths pass the model's analytic Jacobian, or null, to the Jacobian
 * selection.
 */
#include "quarbel_sim_meta/solver_method.hpp"

#include <fmt/format.h>

#include "quarbel_sim_meta/jacobian.hpp"
#include "quarbel_sim_meta/solver_setup.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflag_values.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_sim_meta::driver {

namespace simflags = quarbel_solvers::simflags;
namespace qbxlog = quarbel_solvers::qbxlog;
using JM = simflags::JacobianMethod;

namespace {

// The method name a -s kind stands for.
std::string_view kind_name(simflags::SolverKind::Code kind) {
  using K = simflags::SolverKind;
  // Kinds without a case give an empty string, which the resolver later turns into "auto".
  switch (kind) {
    case K::automatic: return "auto";
    case K::dassl: return "dassl";
    case K::ida: return "ida";
    case K::cvode: return "cvode";
    case K::gbode: return "gbode";
    case K::euler: return "euler";
    case K::gbode_shorthand: return "rungekutta";
    case K::optimization: return "optimization";
    default: return "";
  }
}

// The pointer refers into meta, so it must not outlive it. Null means the model has no analytic
// Jacobian or its use is switched off.
const JacAInfo* ode_jacobian(const SimMeta& meta) {
  if (!meta.jac_a || no_analytic_jacobian()) return nullptr;
  return &*meta.jac_a;
}

}  // namespace

// DAE mode wins over everything, then the -s flag, then the name argument. With -s=cvode and name
// "euler" the result is "cvode"; with the flag unset it is "euler".
quarbel::Result<std::string> resolve_solver_method(std::string_view name, bool dae_mode) {
  if (dae_mode) return std::string("ida");
  const auto kind = simflags::with([](const simflags::SimFlags& f) { return f.s; });
  std::string_view method = kind != simflags::SolverKind::unset ? kind_name(kind) : name;
  if (method.empty()) method = "auto";
  if (method == "auto") {
    const bool cvode = simflags::cvode_linked();
    const std::string_view chosen = cvode ? "cvode" : "dassl";
    qbxlog::info_fmt(quarbel_solvers::LOG_SOLVER, false, "-s=auto chooses solver method {}{}",
                     chosen,
                     cvode ? ", the default ODE solver."
                           : ", the default ODE solver without SUNDIALS.");
    return std::string(chosen);
  }
  // The match is exact. "dasslrt" and "dassljac" can only come from the name argument, since
  // kind_name never returns them.
  for (const std::string_view accepted :
       {"dassl", "ida", "cvode", "euler", "dasslrt", "dassljac", "optimization"}) {
    if (method == accepted) return std::string(method);
  }
  if (method == "gbode") {
    return quarbel::fail(
        "the integration method `gbode` is disabled in this runtime; simulate the model with "
        "the C code target of the model compiler to use it");
  }
  if (simflags::is_gbode_shorthand(method)) {
    return quarbel::fail(fmt::format(
        "the integration method `{}` is a shorthand for `gbode`, which is disabled in this "
        "runtime; simulate the model with the C code target of the model compiler to use it",
        method));
  }
  return quarbel::fail(std::string(UNSUPPORTED_METHOD));
}

void log_cs_solver_setup(const SimMeta& meta) {
  using quarbel_solvers::LOG_STDOUT;
  const Layout& layout = meta.layout;
  // A nonzero residual count selects DAE mode. If "auto" is resolved here, that choice is logged
  // too.
  const auto method = resolve_solver_method(meta.cs_solver, layout.dae_residual_count != 0);
  // An unusable method ends the logging quietly; the error text is dropped here.
  if (!method) return;
  if (*method == "ida") {
    const JM::Code jm = set_jacobian_method(ode_jacobian(meta), false);
    if (jm == JM::symbolical) {
      qbxlog::warning(LOG_STDOUT, false,
                      "Symbolic Jacobians without coloring are currently not supported by IDA. "
                      "Colored symbolical Jacobian will be used.");
    } else if (jm == JM::numerical) {
      qbxlog::warning(LOG_STDOUT, false,
                      "Numerical Jacobians without coloring are currently not supported by IDA. "
                      "Colored numerical Jacobian will be used.");
    } else if (jm == JM::internalNumerical) {
      const auto ls = simflags::with([](const simflags::SimFlags& f) { return f.idaLS; });
      // An unset linear solver counts as KLU. The warning also needs something to solve: either
      // states or DAE residuals.
      const bool klu = ls == simflags::IdaLs::klu || ls == simflags::IdaLs::unset;
      if (klu && (layout.state_count != 0 || layout.dae_residual_count != 0)) {
        qbxlog::warning(LOG_STDOUT, false,
                        "Internal Numerical Jacobians without coloring are currently not "
                        "supported by IDA with KLU. Colored numerical Jacobian will be used.");
      }
    }
    return;
  }
  if (*method == "cvode" && layout.state_count != 0) {
    const auto [lmm, iteration] = simflags::with([](const simflags::SimFlags& f) {
      return std::pair{f.cvodeLinearMultistepMethod, f.cvodeNonlinearSolverIteration};
    });
    const bool bdf = lmm != simflags::CvodeLmm::adams;
    // An unset iteration follows the multistep method: BDF, which is also the default, gives
    // Newton, while Adams does not. An explicit choice overrides this.
    const bool newton = iteration == simflags::CvodeIteration::newton ||
                        (iteration == simflags::CvodeIteration::unset && bdf);
    JM::Code jm = set_jacobian_method(ode_jacobian(meta), false);
    // Uncolored choices are replaced before logging, so the configuration shows the replacement;
    // other values pass through unchanged.
    if (jm == JM::symbolical) jm = JM::coloredSymbolical;
    else if (jm == JM::numerical) jm = JM::coloredNumerical;
    else if (jm == JM::internalNumerical) jm = CVODE_INTERNAL_DENSE;
    // A zero, negative or NaN tolerance fails the comparison and falls back to 1e-6.
    const double rtol = meta.tolerance > 0.0 ? meta.tolerance : 1e-6;
    log_cvode_configuration(true, bdf, newton, jm, rtol);
  }
}

}  // namespace quarbel_sim_meta::driver
