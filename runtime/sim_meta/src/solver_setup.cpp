/*
 * Turns model metadata and simulation flags into settings for the CVODE, IDA and DASKR
 * integrators, and logs the CVODE choice. The create functions share one path: take the model's
 * Jacobian structure unless an environment variable switches it off, let set_jacobian_method pick
 * a method code, then fit that code to the integrator. Where a sparse matrix is needed, IdaPattern
 * turns the structure into compressed columns. The IDA and DASKR setups can fail and return the
 * error to the caller.
 */
#include "quarbel_sim_meta/solver_setup.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include "quarbel_sim_meta/jacobian.hpp"
#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_solvers/dassl.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"

namespace quarbel_sim_meta::driver {

// Builds compressed columns: col_ptrs[j] to col_ptrs[j + 1] bounds the sorted rows of column j.
// With n = 2, listed rows {1} and {1} and the diagonal added, row_vals is 0, 1, 1, col_ptrs is 0,
// 2, 3, entry_pos is {1} and {2}, and diag_pos is 0, 2.
IdaPattern IdaPattern::create(const JacAInfo& jac, bool add_diagonal) {
  const std::size_t n = jac.size;
  IdaPattern p;
  p.col_ptrs.reserve(n + 1);
  p.col_ptrs.push_back(0);
  if (add_diagonal) p.diag_pos.reserve(n);
  p.entry_pos.resize(n);
  std::vector<std::int64_t> rows;
  for (std::size_t j = 0; j < n; ++j) {
    // Columns beyond the end of column_rows count as empty, so col_ptrs still gets n + 1 entries.
    const std::vector<std::uint32_t> empty;
    const std::vector<std::uint32_t>& listed =
        j < jac.column_rows.size() ? jac.column_rows[j] : empty;
    rows.clear();
    for (const std::uint32_t r : listed) {
      if (r < n) rows.push_back(r);
    }
    if (add_diagonal) rows.push_back(static_cast<std::int64_t>(j));
    std::sort(rows.begin(), rows.end());
    // A row may be listed twice or also be the diagonal. Sorting first is what lets unique and the
    // binary search below work.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    const std::size_t start = p.row_vals.size();
    p.row_vals.insert(p.row_vals.end(), rows.begin(), rows.end());
    p.col_ptrs.push_back(static_cast<std::int64_t>(p.row_vals.size()));
    // Gives an index into row_vals, or NO_POSITION for a row that was filtered out above.
    auto position = [&](std::int64_t row) -> std::uint64_t {
      const auto it = std::lower_bound(rows.begin(), rows.end(), row);
      if (it == rows.end() || *it != row) return NO_POSITION;
      return start + static_cast<std::uint64_t>(it - rows.begin());
    };
    if (add_diagonal) p.diag_pos.push_back(position(static_cast<std::int64_t>(j)));
    p.entry_pos[j].reserve(listed.size());
    // entry_pos keeps the listed order and length, duplicates included, so the k-th listed entry
    // finds its slot without a search.
    for (const std::uint32_t r : listed) p.entry_pos[j].push_back(position(r));
  }
  return p;
}

namespace {

namespace simflags = quarbel_solvers::simflags;
namespace qbxlog = quarbel_solvers::qbxlog;
using JM = simflags::JacobianMethod;

std::optional<JacAInfo> usable_ode_jacobian(const SimMeta& meta) {
  if (!meta.jac_a || no_analytic_jacobian()) return std::nullopt;
  return meta.jac_a->clone();
}

}  // namespace

// The content is not interpreted, so a value of 0 switches the Jacobian off too; text that
// utf8_lossy alters counts as unset.
bool no_analytic_jacobian() {
  const char* value = std::getenv("QBX_WASM_NO_ANALYTIC_JAC");
  if (value == nullptr) return false;
  const std::string_view text(value);
  return utf8_lossy(text) == text;
}

CvodeSetup CvodeSetup::create(const SimMeta& meta) {
  CvodeSetup s;
  s.jac = usable_ode_jacobian(meta);
  std::uint8_t m = set_jacobian_method(s.jac ? &*s.jac : nullptr, false);
  // The symbolical and numerical methods become their colored variants and the internal one
  // becomes dense; other codes pass unchanged.
  if (m == JM::symbolical)
    m = JM::coloredSymbolical;
  else if (m == JM::numerical)
    m = JM::coloredNumerical;
  else if (m == JM::internalNumerical)
    m = CVODE_INTERNAL_DENSE;
  // CVODE's Newton matrix I - gamma J needs the diagonal even where J has no entry there.
  if (s.jac && m != CVODE_INTERNAL_DENSE) s.pattern = IdaPattern::create(*s.jac, true);
  const auto [lmm, iteration] = simflags::with([](const simflags::SimFlags& f) {
    return std::pair{f.cvodeLinearMultistepMethod, f.cvodeNonlinearSolverIteration};
  });
  s.bdf = lmm != simflags::CvodeLmm::adams;
  // An unset iteration follows the multistep method: BDF gets Newton, Adams gets fixed point.
  s.newton = iteration == simflags::CvodeIteration::unset
                 ? s.bdf
                 : iteration == simflags::CvodeIteration::newton;
  s.jac_method = m;
  return s;
}

quarbel::Result<IdaSetup> IdaSetup::create(const SimMeta& meta) {
  using Ls = simflags::IdaLs;
  const Layout& l = meta.layout;
  const std::uint32_t n = l.state_count;
  const std::uint32_t r = l.dae_residual_count;
  const bool dae = r > 0;
  const simflags::SimFlags flags = simflags::flags();
  IdaSetup s;
  Ls::Code ls = flags.idaLS;
  // Any other setting becomes KLU, or dense when the model has neither states nor residuals.
  if (ls != Ls::dense && ls != Ls::spgmr && ls != Ls::spbcg && ls != Ls::sptfqmr) {
    ls = (n != 0 || r != 0) ? Ls::klu : Ls::dense;
  }
  const bool iterative = ls == Ls::spgmr || ls == Ls::spbcg || ls == Ls::sptfqmr;
  if (dae) {
    if (!meta.dae) return quarbel::fail(std::string(IDA_NO_DAE_METADATA));
    s.dae = DaeSolve::create(l, *meta.dae);
  }
  const bool switched_off = no_analytic_jacobian();
  if (!iterative && !switched_off) {
    if (dae) {
      if (meta.dae->pattern) s.jac = meta.dae->pattern->clone();
    } else if (meta.jac_a) {
      s.jac = meta.jac_a->clone();
    }
  }
  if (ls == Ls::klu) {
    // KLU needs a sparsity pattern. The environment switch also leaves s.jac empty, so combining
    // it with KLU ends here.
    if (!s.jac) return quarbel::fail(std::string(IDA_KLU_NEEDS_PATTERN));
    // In ODE form the derivative term of the residual lands on the diagonal; a DAE pattern is used
    // as listed.
    s.pattern = IdaPattern::create(*s.jac, !dae);
  }
  const JacAInfo* ode_jac = switched_off || !meta.jac_a ? nullptr : &*meta.jac_a;
  std::uint8_t m = set_jacobian_method(ode_jac, false);
  // IDA's internal difference quotients do not cover sparse matrices, so with KLU the internal
  // method becomes colored numerical.
  if (m == JM::symbolical)
    m = JM::coloredSymbolical;
  else if (m == JM::numerical)
    m = JM::coloredNumerical;
  else if (m == JM::internalNumerical)
    m = ls == Ls::klu ? JM::coloredNumerical : JM::internalNumerical;
  if (iterative) m = JM::internalNumerical;
  s.jac_method = m;
  s.linear_solver = ls;
  s.nonlin_conv_coef = flags.idaNonLinConvCoef;
  s.init_step = flags.initialStepSize;
  s.max_order = flags.maxIntegrationOrder;
  s.max_err_test_fails = flags.idaMaxErrorTestFails;
  s.max_nonlin_iters = flags.idaMaxNonLinIters;
  s.max_conv_fails = flags.idaMaxConvFails;
  if (flags.idaSensitivity && !meta.sens_param_addresses.empty()) {
    s.sens_params.assign(meta.sens_param_addresses.begin(), meta.sens_param_addresses.end());
    s.sens_values.assign(l.sens_count, 0.0);
  }
  s.sens_offset = l.sens_off;
  return s;
}

quarbel::Result<DaskrSettings> DaskrSettings::create(const SimMeta& meta) {
  const std::uint64_t n = meta.layout.state_count;
  const std::uint64_t nrt = meta.layout.zc_count;
  // Sizes are computed in 64 bits and checked against the int32 range before anything is
  // allocated. Without root functions, n = 46336 gives 2147442044 and passes, while 46337 gives
  // 2147534602 and fails.
  const std::uint64_t lrw = n * n + 9 * n + 3 * nrt + 124;
  const std::uint64_t liw = n + 104;
  constexpr std::uint64_t limit = std::numeric_limits<std::int32_t>::max();
  if (lrw > limit || liw > limit) return quarbel::fail(std::string(DASKR_TOO_LARGE));
  DaskrSettings s;
  s.jac = usable_ode_jacobian(meta);
  s.jac_method = set_jacobian_method(s.jac ? &*s.jac : nullptr, false);
  s.info.assign(20, 0);
  // DASKR numbers its options from one, so info[4] is INFO(5), which announces a Jacobian supplied
  // by the caller.
  if (s.jac_method != JM::internalNumerical) s.info[4] = 1;
  if (n > 0) {
    // INFO(2) selects tolerances per component and INFO(3) a return after each internal step.
    s.info[1] = 1;
    s.info[2] = 1;
  }
  s.rwork.assign(lrw, 0.0);
  s.iwork.assign(liw, 0);
  s.jroot.assign(std::max<std::uint64_t>(nrt, 1), 0);
  if (auto st = quarbel_solvers::dassl::limits(s.info, s.rwork, s.iwork); !st) {
    return std::unexpected(st.error());
  }
  return s;
}

void log_cvode_configuration(bool root_finding, bool bdf, bool newton, std::uint8_t method,
                             double rtol) {
  using quarbel_solvers::LOG_SOLVER;
  const std::string_view lmm = bdf ? "CV_BDF" : "CV_ADAMS";
  const std::string_view iteration = newton ? "CV_ITER_NEWTON" : "CV_ITER_FIXED_POINT";
  // BDF with fixed point and Adams with Newton are the mixed pairs. This comes before the return
  // for an inactive stream because warning_shown decides separately.
  if (bdf != newton) {
    const bool shown = qbxlog::warning_shown(LOG_SOLVER);
    if (shown) {
      qbxlog::warning_fmt(LOG_SOLVER, true, "Combination of {} and {} not recommended.", lmm,
                          iteration);
      qbxlog::warning(LOG_SOLVER, false,
                      "Use simflags -cvodeLinearMultistepMethod and "
                      "-cvodeNonlinearSolverIteration to set.");
      qbxlog::warning(LOG_SOLVER, false,
                      "Use (CV_BDF, CV_ITER_NEWTON) for stiff problems (Default) or");
      qbxlog::warning(LOG_SOLVER, false,
                      "Use (CV_ADAMS, CV_ITER_FIXED_POINT) for nonstiff problems.");
      qbxlog::close_warning(LOG_SOLVER);
    }
  }
  if (!qbxlog::active(LOG_SOLVER)) return;
  const auto [init_step, max_order] = simflags::with([](const simflags::SimFlags& f) {
    return std::pair{f.initialStepSize, f.maxIntegrationOrder};
  });
  qbxlog::info_fmt(LOG_SOLVER, false, "CVODE linear multistep method {}", lmm);
  qbxlog::info_fmt(LOG_SOLVER, false, "CVODE nonlinear solver iteration {}", iteration);
  qbxlog::info(LOG_SOLVER, false, "CVODE use equidistant time grid YES");
  qbxlog::info_fmt(LOG_SOLVER, false, "CVODE Using relative error tolerance {}",
                   quarbel_solvers::format_e(rtol));
  if (method == CVODE_INTERNAL_DENSE) {
    qbxlog::info(LOG_SOLVER, false, "CVODE Using dense internal linear solver SUNLinSol_Dense.");
    qbxlog::info(LOG_SOLVER, false, "CVODE Use internal dense numeric jacobian method.");
  } else {
    qbxlog::info(LOG_SOLVER, false, "CVODE Using sparse linear solver SUNLinSol_KLU.");
    qbxlog::info_fmt(LOG_SOLVER, false, "CVODE Use sparse Jacobian method {}", JM::name(method));
  }
  qbxlog::info_fmt(LOG_SOLVER, false, "CVODE uses internal root finding method {}",
                   root_finding ? "YES" : "NO");
  qbxlog::info(LOG_SOLVER, false, "CVODE maximum absolut step size 0");
  if (init_step) {
    qbxlog::info_fmt(LOG_SOLVER, false, "CVODE initial step size {}",
                     quarbel_solvers::format_g(*init_step, 6));
  } else {
    qbxlog::info(LOG_SOLVER, false, "CVODE initial step size is set automatically");
  }
  // Without a flag the reported limit is that of the method, 5 for BDF and 12 for Adams.
  qbxlog::info_fmt(LOG_SOLVER, false, "CVODE maximum integration order {}",
                   max_order ? *max_order : (bdf ? 5 : 12));
  qbxlog::info(LOG_SOLVER, false,
               "CVODE maximum number of nonlinear convergence failures permitted during one "
               "step 10");
  qbxlog::info_fmt(LOG_SOLVER, false, "CVODE BDF stability limit detection algorithm {}",
                   bdf ? "ON" : "OFF");
}

}  // namespace quarbel_sim_meta::driver
