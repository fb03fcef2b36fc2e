#include <fmt/format.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunlinsol/sunlinsol_spbcgs.h>
#include <sunlinsol/sunlinsol_spgmr.h>
#include <sunlinsol/sunlinsol_sptfqmr.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>
#include <sunnonlinsol/sunnonlinsol_fixedpoint.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <quarbel_solvers/format.hpp>
#include <quarbel_solvers/qbxlog.hpp>
#include <quarbel_solvers/simflags.hpp>
#include <quarbel_solvers/sundials.hpp>
#include <quarbel_solvers/sundials_compat.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarbel_solvers::sundials {
namespace {

// A failed SUNDIALS call, as the error of a set-up step.
std::unexpected<quarbel::Error> failed(std::string_view call, int flag) {
  return quarbel::fail(fmt::format("{} failed with return code {}", call, flag));
}

std::unexpected<quarbel::Error> not_created(std::string_view what) {
  return quarbel::fail(fmt::format("SUNDIALS could not create {}", what));
}

// Checks a SUNDIALS return code (negative values are failures).
quarbel::Status check(std::string_view call, int flag) {
  if (flag < 0) return failed(call, flag);
  return {};
}

// Runs set-up calls in order until the first one that does not return 0.
class Steps {
 public:
  template <class Call>
  Steps& then(const char* name, Call&& call) {
    if (!failed_name_) {
      const int flag = call();
      if (flag != 0) failed_name_ = name, flag_ = flag;
    }
    return *this;
  }
  quarbel::Status status() const {
    if (failed_name_) return failed(failed_name_, flag_);
    return {};
  }

 private:
  const char* failed_name_ = nullptr;
  int flag_ = 0;
};

using CountQuery = int (*)(void*, long*);

// The five counts of an integrator memory, read by its queries in the order of
// `SundialsCounts`; a failed query or a negative value counts as 0. While the run has no
// evaluations (index 1) its Jacobian count is taken as 0: a reinitialisation resets the other
// counts at once, but the linear solver's counters only when the integrator next sets the
// solver up, before its first evaluation; until then (also when that call fails earlier) they
// hold counts already in the totals.
SundialsCounts read_counts(void* mem, const std::array<CountQuery, 5>& queries) {
  std::array<std::uint64_t, 5> values{};
  for (std::size_t k = 0; k < queries.size(); ++k) {
    long v = 0;
    if (queries[k](mem, &v) >= 0 && v > 0) values[k] = static_cast<std::uint64_t>(v);
  }
  if (values[1] == 0) values[2] = 0;
  return {values[0], values[1], values[2], values[3], values[4]};
}

SundialsCounts operator+(const SundialsCounts& a, const SundialsCounts& b) {
  return {a.steps + b.steps, a.evals + b.evals, a.jac_evals + b.jac_evals,
          a.error_test_fails + b.error_test_fails, a.conv_fails + b.conv_fails};
}

N_Vector new_vector(sunindextype n, SUNContext ctx, std::span<const double> values) {
  N_Vector v = N_VNew_Serial(n, ctx);
  if (v && !values.empty()) std::copy_n(values.data(), n, N_VGetArrayPointer(v));
  return v;
}

// Replaces invalid UTF-8 by U+FFFD, one replacement per maximal invalid subpart.
std::string valid_utf8(const char* text) {
  if (!text) return {};
  std::string_view in(text);
  std::string out;
  out.reserve(in.size());
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    std::size_t good = 1;  // bytes of the sequence that are valid so far
    if (len > 0) {
      while (good < len && i + good < in.size()) {
        const auto b = static_cast<unsigned char>(in[i + good]);
        const unsigned char l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
        ++good;
      }
    }
    if (len > 0 && good == len) {
      out.append(in.substr(i, len));
    } else {
      out.append(replacement);
    }
    i += good;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Context and error handler

void ContextDeleter::operator()(SUNContext context) const {
  SUNContext_Free(&context);
}

std::optional<Context> sun_context() {
  SUNContext raw = nullptr;
  if (sundials_compat::context_create(&raw) != 0 || !raw) return std::nullopt;
  Context context(raw);
  SUNLogger logger = nullptr;
  if (SUNContext_GetLogger(raw, &logger) == 0 && logger) {
    SUNLogger_SetErrorFilename(logger, "");
    SUNLogger_SetWarningFilename(logger, "");
    SUNLogger_SetInfoFilename(logger, "");
    SUNLogger_SetDebugFilename(logger, "");
  }
  return context;
}

void err_handler(std::optional<int> line, const char* function, const char* file,
                 const char* message, int error_code, void* /*user_data*/,
                 SUNContext /*context*/) noexcept {
  if (!qbxlog::active(LOG_SOLVER)) return;
  try {
    qbxlog::info(LOG_SOLVER, true, "#### SUNDIALS error message #####");
    qbxlog::info(LOG_SOLVER, false,
                 fmt::format(" -> error code {}\n -> function {}\n -> at {}:{}", error_code,
                             valid_utf8(function), valid_utf8(file),
                             line ? std::to_string(*line) : std::string()));
    qbxlog::info(LOG_SOLVER, false, fmt::format(" Message: {}", valid_utf8(message)));
    qbxlog::close(LOG_SOLVER);
  } catch (...) {
    // Out of memory while formatting: the message is lost, the integrator goes on.
  }
}

// ---------------------------------------------------------------------------------------------
// CVODE

struct Cvode::Parts {
  std::vector<int> root_flags;
  SUNContext ctx = nullptr;
  void* mem = nullptr;
  N_Vector y = nullptr;
  N_Vector abstol = nullptr;
  SUNMatrix matrix = nullptr;
  SUNLinearSolver ls = nullptr;
  SUNNonlinearSolver nls = nullptr;
  N_Vector nls_vector = nullptr;
  sunindextype n = 0;
  int nroots = 0;
  SundialsCounts totals;

  Parts() = default;
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  ~Parts() {
    if (mem) CVodeFree(&mem);
    if (nls) SUNNonlinSolFree(nls);
    if (nls_vector) N_VDestroy(nls_vector);
    if (ls) SUNLinSolFree(ls);
    if (matrix) SUNMatDestroy(matrix);
    if (abstol) N_VDestroy(abstol);
    if (y) N_VDestroy(y);
    if (ctx) SUNContext_Free(&ctx);
  }

  SundialsCounts current() const {
    return read_counts(mem, {CVodeGetNumSteps, CVodeGetNumRhsEvals, CVodeGetNumJacEvals,
                             CVodeGetNumErrTestFails, CVodeGetNumNonlinSolvConvFails});
  }
};

Cvode::Cvode(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Cvode::Cvode(Cvode&&) noexcept = default;
Cvode& Cvode::operator=(Cvode&&) noexcept = default;
Cvode::~Cvode() = default;

quarbel::Result<Cvode> Cvode::create(std::span<const double> y0, std::span<const double> abstol,
                                     int nroots, double t0, double reltol, CVRhsFn rhs,
                                     CVRootFn roots, bool bdf, bool newton, std::int64_t nnz,
                                     CVLsJacFn jacobian) {
  if (abstol.size() != y0.size())
    return quarbel::fail(
        fmt::format("CVODE: {} absolute tolerances for {} states", abstol.size(), y0.size()));
  if (nroots < 0) return quarbel::fail(fmt::format("CVODE: {} root functions", nroots));
  const auto n = static_cast<sunindextype>(y0.size());
  // Read before anything is created: a reader must not run inside SUNDIALS calls.
  const auto [init_step, max_order] = simflags::with([](const simflags::SimFlags& f) {
    return std::pair{f.initialStepSize, f.maxIntegrationOrder};
  });

  auto p = std::make_unique<Parts>();
  auto context = sun_context();
  if (!context) return not_created("a context");
  p->ctx = context->release();
  p->root_flags.assign(std::max(nroots, 1), 0);
  p->n = n;
  p->nroots = nroots;

  p->y = new_vector(n, p->ctx, y0);
  p->abstol = new_vector(n, p->ctx, abstol);
  if (!p->y || !p->abstol) return not_created("the state vectors");

  if (jacobian) {
    p->matrix = SUNSparseMatrix(n, n, nnz, CSC_MAT, p->ctx);
    if (!p->matrix) return not_created("the sparse matrix");
    p->ls = SUNLinSol_KLU(p->y, p->matrix, p->ctx);
  } else {
    p->matrix = SUNDenseMatrix(n, n, p->ctx);
    if (!p->matrix) return not_created("the dense matrix");
    p->ls = SUNLinSol_Dense(p->y, p->matrix, p->ctx);
  }
  if (!p->ls) return not_created("the linear solver");

  p->mem = CVodeCreate(bdf ? CV_BDF : CV_ADAMS, p->ctx);
  if (!p->mem) return not_created("the CVODE memory");
  if (auto s = check("CVodeSetErrHandlerFn", sundials_compat::attach_cvode_err_handler(p->mem)); !s)
    return std::unexpected(s.error());

  if (!newton) {
    p->nls_vector = N_VNew_Serial(n, p->ctx);
    if (!p->nls_vector) return not_created("the fixed-point vector");
    p->nls = SUNNonlinSol_FixedPoint(p->nls_vector, static_cast<int>(n), p->ctx);
    if (!p->nls) return not_created("the fixed-point solver");
  }

  void* mem = p->mem;
  const int default_order = bdf ? 5 : 12;
  Steps steps;
  steps.then("CVodeInit", [&] { return CVodeInit(mem, rhs, t0, p->y); })
      .then("CVodeSVtolerances", [&] { return CVodeSVtolerances(mem, reltol, p->abstol); })
      .then("CVodeSetLinearSolver", [&] { return CVodeSetLinearSolver(mem, p->ls, p->matrix); })
      .then("CVodeSetJacFn", [&] { return CVodeSetJacFn(mem, jacobian); })
      .then("CVodeSetNonlinearSolver",
            [&] { return p->nls ? CVodeSetNonlinearSolver(mem, p->nls) : 0; })
      .then("CVodeRootInit", [&] { return roots ? CVodeRootInit(mem, nroots, roots) : 0; })
      .then("CVodeSetMaxStep", [&] { return CVodeSetMaxStep(mem, 0.0); })
      .then("CVodeSetInitStep", [&] { return CVodeSetInitStep(mem, init_step.value_or(0.0)); })
      .then("CVodeSetMaxOrd",
            [&] { return CVodeSetMaxOrd(mem, max_order.value_or(default_order)); })
      .then("CVodeSetMaxConvFails", [&] { return CVodeSetMaxConvFails(mem, 10); })
      .then("CVodeSetStabLimDet", [&] { return CVodeSetStabLimDet(mem, bdf ? SUNTRUE : SUNFALSE); })
      .then("CVodeSetMaxNonlinIters", [&] { return CVodeSetMaxNonlinIters(mem, 5); })
      .then("CVodeSetMaxErrTestFails", [&] { return CVodeSetMaxErrTestFails(mem, 100); })
      .then("CVodeSetMaxNumSteps", [&] { return CVodeSetMaxNumSteps(mem, 1000); });
  if (auto s = steps.status(); !s) return std::unexpected(s.error());
  return Cvode(std::move(p));
}

StepOutcome Cvode::step_internal(double tout, bool set_stop, bool one_step, double& treached) {
  Parts& p = *parts_;
  if (set_stop) {
    const int flag = CVodeSetStopTime(p.mem, tout);
    if (flag != CV_SUCCESS) return {StepCode::failure, flag};
  }
  const int flag = CVode(p.mem, tout, p.y, &treached, one_step ? CV_ONE_STEP : CV_NORMAL);
  if (flag == CV_SUCCESS || flag == CV_TSTOP_RETURN)
    return {one_step && tout > treached ? StepCode::one_step : StepCode::reached, std::nullopt};
  if (flag == CV_ROOT_RETURN) {
    CVodeGetRootInfo(p.mem, p.root_flags.data());
    return {StepCode::root, std::nullopt};
  }
  return {StepCode::failure, flag};
}

quarbel::Status Cvode::set_stop_time(double t) {
  if (std::isfinite(t)) return check("CVodeSetStopTime", CVodeSetStopTime(parts_->mem, t));
  return check("CVodeClearStopTime", sundials_compat::cvode_clear_stop_time(parts_->mem));
}

quarbel::Status Cvode::set_init_step(double h) {
  return check("CVodeSetInitStep", CVodeSetInitStep(parts_->mem, h));
}

quarbel::Status Cvode::set_user_data(void* data) {
  return check("CVodeSetUserData", CVodeSetUserData(parts_->mem, data));
}

std::span<const double> Cvode::y() const {
  return {N_VGetArrayPointer(parts_->y), static_cast<std::size_t>(parts_->n)};
}
std::span<double> Cvode::y_mut() {
  return {N_VGetArrayPointer(parts_->y), static_cast<std::size_t>(parts_->n)};
}
std::span<const int> Cvode::roots() const {
  return {parts_->root_flags.data(), static_cast<std::size_t>(parts_->nroots)};
}

quarbel::Status Cvode::reinit(double t0) {
  Parts& p = *parts_;
  p.totals = p.totals + p.current();
  return check("CVodeReInit", CVodeReInit(p.mem, t0, p.y));
}

SundialsCounts Cvode::counters() const {
  return parts_->current() + parts_->totals;
}
void* Cvode::memory() const {
  return parts_->mem;
}
std::int64_t Cvode::n() const {
  return parts_->n;
}

// ---------------------------------------------------------------------------------------------
// IDA

namespace {

// Forward sensitivities: the parameter copy handed to IDA and the sensitivity vectors.
struct Sens {
  std::vector<double> parameters;
  int ns = 0;
  N_Vector* yS = nullptr;
  N_Vector* ypS = nullptr;
  N_Vector* work = nullptr;
  bool active = false;  // IDASensInit and the settings after it succeeded

  Sens() = default;
  Sens(const Sens&) = delete;
  Sens& operator=(const Sens&) = delete;
  ~Sens() {
    if (yS) N_VDestroyVectorArray(yS, ns);
    if (ypS) N_VDestroyVectorArray(ypS, ns);
    if (work) N_VDestroyVectorArray(work, ns);
  }

  void zero() {
    for (int i = 0; i < ns; ++i) {
      N_VConst(0.0, yS[i]);
      N_VConst(0.0, ypS[i]);
    }
  }
};

}  // namespace

struct Ida::Parts {
  std::vector<int> root_flags;
  std::unique_ptr<Sens> sens;
  SUNContext ctx = nullptr;
  void* mem = nullptr;
  N_Vector yy = nullptr;
  N_Vector yp = nullptr;
  N_Vector abstol = nullptr;
  SUNMatrix matrix = nullptr;
  SUNLinearSolver ls = nullptr;
  sunindextype n = 0;
  int nroots = 0;
  SundialsCounts totals;
  IDALsJacFn jacobian = nullptr;

  Parts() = default;
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  ~Parts() {
    sens.reset();
    if (mem) IDAFree(&mem);
    if (ls) SUNLinSolFree(ls);
    if (matrix) SUNMatDestroy(matrix);
    if (abstol) N_VDestroy(abstol);
    if (yp) N_VDestroy(yp);
    if (yy) N_VDestroy(yy);
    if (ctx) SUNContext_Free(&ctx);
  }

  SundialsCounts current() const {
    return read_counts(mem, {IDAGetNumSteps, IDAGetNumResEvals, IDAGetNumJacEvals,
                             IDAGetNumErrTestFails, IDAGetNumNonlinSolvConvFails});
  }

  // Drops the sensitivities, and IDA's sensitivity memory with them, so that IDA never keeps
  // the address of a freed parameter copy.
  void drop_sens() {
    if (sens && sens->active) IDASensFree(mem);
    sens.reset();
  }
};

Ida::Ida(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Ida::Ida(Ida&&) noexcept = default;
Ida& Ida::operator=(Ida&&) noexcept = default;
Ida::~Ida() = default;

quarbel::Result<Ida> Ida::create(std::span<const double> y0, std::span<const double> yp0,
                                 std::span<const double> abstol, int nroots, double t0,
                                 double reltol, IDAResFn residual, IDARootFn roots,
                                 IdaLinearSolver kind, std::int64_t nnz, IDALsJacFn jacobian,
                                 const IdaLimits& limits) {
  if (yp0.size() != y0.size() || abstol.size() != y0.size())
    return quarbel::fail(fmt::format("IDA: {} derivatives and {} absolute tolerances for {} states",
                                     yp0.size(), abstol.size(), y0.size()));
  if (nroots < 0) return quarbel::fail(fmt::format("IDA: {} root functions", nroots));
  const auto n = static_cast<sunindextype>(y0.size());

  auto p = std::make_unique<Parts>();
  auto context = sun_context();
  if (!context) return not_created("a context");
  p->ctx = context->release();
  p->root_flags.assign(std::max(nroots, 1), 0);
  p->n = n;
  p->nroots = nroots;
  p->jacobian = jacobian;

  p->yy = new_vector(n, p->ctx, y0);
  p->yp = new_vector(n, p->ctx, yp0);
  p->abstol = new_vector(n, p->ctx, abstol);
  if (!p->yy || !p->yp || !p->abstol) return not_created("the state vectors");

  const int krylov_dim = static_cast<int>(std::min<sunindextype>(n, INT_MAX));
  switch (kind) {
    case IdaLinearSolver::dense:
      p->matrix = SUNDenseMatrix(n, n, p->ctx);
      if (!p->matrix) return not_created("the dense matrix");
      p->ls = SUNLinSol_Dense(p->yy, p->matrix, p->ctx);
      break;
    case IdaLinearSolver::klu:
      p->matrix = SUNSparseMatrix(n, n, nnz, CSC_MAT, p->ctx);
      if (!p->matrix) return not_created("the sparse matrix");
      p->ls = SUNLinSol_KLU(p->yy, p->matrix, p->ctx);
      break;
    case IdaLinearSolver::spgmr:
      p->ls = SUNLinSol_SPGMR(p->yy, SUN_PREC_NONE, krylov_dim, p->ctx);
      break;
    case IdaLinearSolver::spbcgs:
      p->ls = SUNLinSol_SPBCGS(p->yy, SUN_PREC_NONE, krylov_dim, p->ctx);
      break;
    case IdaLinearSolver::sptfqmr:
      p->ls = SUNLinSol_SPTFQMR(p->yy, SUN_PREC_NONE, krylov_dim, p->ctx);
      break;
    default:
      return quarbel::fail(
          fmt::format("IDA: unknown linear solver kind {}", static_cast<int>(kind)));
  }
  if (!p->ls) return not_created("the linear solver");

  p->mem = IDACreate(p->ctx);
  if (!p->mem) return not_created("the IDA memory");
  if (auto s = check("IDASetErrHandlerFn", sundials_compat::attach_ida_err_handler(p->mem)); !s)
    return std::unexpected(s.error());

  void* mem = p->mem;
  Steps steps;
  steps.then("IDAInit", [&] { return IDAInit(mem, residual, t0, p->yy, p->yp); })
      .then("IDASVtolerances", [&] { return IDASVtolerances(mem, reltol, p->abstol); })
      .then("IDASetLinearSolver", [&] { return IDASetLinearSolver(mem, p->ls, p->matrix); })
      .then("IDASetJacFn", [&] { return IDASetJacFn(mem, jacobian); })
      .then("IDARootInit", [&] { return roots ? IDARootInit(mem, nroots, roots) : 0; });
  if (auto s = steps.status(); !s) return std::unexpected(s.error());
  Ida ida(std::move(p));
  if (auto s = ida.apply(limits); !s) return std::unexpected(s.error());
  return ida;
}

quarbel::Status Ida::apply(const IdaLimits& limits) {
  void* mem = parts_->mem;
  Steps steps;
  if (limits.max_order)
    steps.then("IDASetMaxOrd", [&] { return IDASetMaxOrd(mem, *limits.max_order); });
  if (limits.max_err_test_fails)
    steps.then("IDASetMaxErrTestFails",
               [&] { return IDASetMaxErrTestFails(mem, *limits.max_err_test_fails); });
  if (limits.max_nonlin_iters)
    steps.then("IDASetMaxNonlinIters",
               [&] { return IDASetMaxNonlinIters(mem, *limits.max_nonlin_iters); });
  if (limits.max_conv_fails)
    steps.then("IDASetMaxConvFails",
               [&] { return IDASetMaxConvFails(mem, *limits.max_conv_fails); });
  if (limits.nonlin_conv_coef)
    steps.then("IDASetNonlinConvCoef",
               [&] { return IDASetNonlinConvCoef(mem, *limits.nonlin_conv_coef); });
  if (limits.init_step)
    steps.then("IDASetInitStep", [&] { return IDASetInitStep(mem, *limits.init_step); });
  return steps.status();
}

StepOutcome Ida::step(double tout, bool one_step, double& treached) {
  Parts& p = *parts_;
  const int flag =
      IDASolve(p.mem, tout, &treached, p.yy, p.yp, one_step ? IDA_ONE_STEP : IDA_NORMAL);
  if (flag == IDA_SUCCESS)
    return {one_step && tout > treached ? StepCode::one_step : StepCode::reached, std::nullopt};
  if (flag == IDA_TSTOP_RETURN) return {StepCode::reached, std::nullopt};
  if (flag == IDA_ROOT_RETURN) {
    IDAGetRootInfo(p.mem, p.root_flags.data());
    return {StepCode::root, std::nullopt};
  }
  return {StepCode::failure, flag};
}

namespace {

bool calc_ic_succeeded(int flag) {
  return flag == 0 || flag == 1 || flag == 2;
}

void log_calc_ic_status(void* mem, int flag) {
  if (!qbxlog::active(LOG_SOLVER)) return;
  long iterations = 0;
  IDAGetNumNonlinSolvIters(mem, &iterations);
  qbxlog::info_fmt(LOG_SOLVER, false, "##IDA## IDACalcIC run status {}.\nIterations : {}\n", flag,
                   iterations);
}

}  // namespace

quarbel::Status Ida::calc_ic_at(double t, double h) {
  Parts& p = *parts_;
  void* mem = p.mem;
  constexpr double machine_epsilon = 2.220446049250313e-16;
  double h0 = 0.0;
  IDAGetActualInitStep(mem, &h0);
  if (h0 < machine_epsilon) {
    IDASetInitStep(mem, machine_epsilon);
    if (qbxlog::active(LOG_SOLVER))
      qbxlog::info(LOG_SOLVER, false,
                   "##IDA## corrected step-size at " + format_g(machine_epsilon, 15));
    h0 = machine_epsilon;
  }
  const int limit = static_cast<int>(std::min<sunindextype>(20 * p.n, INT_MAX));
  auto set_limits = [&] {
    IDASetMaxNumStepsIC(mem, limit);
    IDASetMaxNumJacsIC(mem, limit);
    IDASetMaxNumItersIC(mem, limit);
  };
  set_limits();
  int flag = IDACalcIC(mem, IDA_YA_YDP_INIT, t + h0);
  log_calc_ic_status(mem, flag);
  if (!calc_ic_succeeded(flag)) {
    qbxlog::info(LOG_SOLVER, false,
                 "##IDA## first event iteration failed. Start next try without line search!");
    IDASetLineSearchOffIC(mem, SUNTRUE);
    set_limits();
    flag = IDACalcIC(mem, IDA_YA_YDP_INIT, t + h);
    log_calc_ic_status(mem, flag);
  }
  quarbel::Status result;
  if (!calc_ic_succeeded(flag))
    result = failed("IDACalcIC", flag);
  else
    result = check("IDAGetConsistentIC", IDAGetConsistentIC(mem, p.yy, p.yp));
  IDASetInitStep(mem, 0.0);
  return result;
}

quarbel::Status Ida::init_sensitivities(std::span<const double> parameters) {
  Parts& p = *parts_;
  p.drop_sens();
  auto sens = std::make_unique<Sens>();
  sens->ns = static_cast<int>(std::min<std::size_t>(parameters.size(), INT_MAX));
  sens->parameters.assign(parameters.begin(), parameters.begin() + sens->ns);
  if (sens->ns == 0) return quarbel::fail("IDA: sensitivities need at least one parameter");
  sens->yS = N_VCloneVectorArray(sens->ns, p.yy);
  sens->ypS = sens->yS ? N_VCloneVectorArray(sens->ns, p.yp) : nullptr;
  sens->work = sens->ypS ? N_VCloneVectorArray(sens->ns, p.yy) : nullptr;
  if (!sens->work) return not_created("the sensitivity vectors");
  sens->zero();
  Sens& s = *sens;
  p.sens = std::move(sens);
  void* mem = p.mem;
  if (auto r = check("IDASensInit", IDASensInit(mem, s.ns, IDA_SIMULTANEOUS, nullptr, s.yS, s.ypS));
      !r)
    return r;
  // From here IDA holds sensitivity memory that `drop_sens` must free.
  s.active = true;
  Steps steps;
  steps
      .then("IDASetSensParams",
            [&] { return IDASetSensParams(mem, s.parameters.data(), nullptr, nullptr); })
      .then("IDASetSensDQMethod", [&] { return IDASetSensDQMethod(mem, IDA_FORWARD, 0.0); })
      .then("IDASensEEtolerances", [&] { return IDASensEEtolerances(mem); });
  auto result = steps.status();
  if (!result) p.drop_sens();
  return result;
}

std::span<double> Ida::sens_parameters() {
  if (!parts_->sens) return {};
  return parts_->sens->parameters;
}

quarbel::Status Ida::sens_values(std::span<double> out) {
  Parts& p = *parts_;
  if (!p.sens || !p.sens->active) return quarbel::fail("IDA: no sensitivities");
  Sens& s = *p.sens;
  const auto n = static_cast<std::size_t>(p.n);
  if (out.size() / std::max<std::size_t>(n, 1) < static_cast<std::size_t>(s.ns))
    return quarbel::fail(
        fmt::format("IDA: room for {} sensitivity values, {} needed", out.size(), n * s.ns));
  double t = 0.0;
  if (auto r = check("IDAGetSens", IDAGetSens(p.mem, &t, s.work)); !r) return r;
  for (int i = 0; i < s.ns; ++i) std::copy_n(N_VGetArrayPointer(s.work[i]), n, out.begin() + i * n);
  return {};
}

quarbel::Status Ida::set_id(std::span<const double> id, bool suppress_algebraic) {
  Parts& p = *parts_;
  if (id.size() < static_cast<std::size_t>(p.n))
    return quarbel::fail(fmt::format("IDA: {} component kinds for {} states", id.size(), p.n));
  N_Vector v = new_vector(p.n, p.ctx, id);
  if (!v) return not_created("the id vector");
  quarbel::Status result;
  if (suppress_algebraic) result = check("IDASetSuppressAlg", IDASetSuppressAlg(p.mem, SUNTRUE));
  if (result) result = check("IDASetId", IDASetId(p.mem, v));
  N_VDestroy(v);
  return result;
}

quarbel::Status Ida::set_user_data(void* data) {
  Parts& p = *parts_;
  if (auto s = check("IDASetUserData", IDASetUserData(p.mem, data)); !s) return s;
  if (p.jacobian) return check("IDASetJacFn", IDASetJacFn(p.mem, p.jacobian));
  return {};
}

quarbel::Status Ida::set_stop_time(double t) {
  if (std::isfinite(t)) return check("IDASetStopTime", IDASetStopTime(parts_->mem, t));
  return check("IDAClearStopTime", sundials_compat::ida_clear_stop_time(parts_->mem));
}

std::span<const double> Ida::y() const {
  return {N_VGetArrayPointer(parts_->yy), static_cast<std::size_t>(parts_->n)};
}
std::span<double> Ida::y_mut() {
  return {N_VGetArrayPointer(parts_->yy), static_cast<std::size_t>(parts_->n)};
}
std::span<const double> Ida::yp() const {
  return {N_VGetArrayPointer(parts_->yp), static_cast<std::size_t>(parts_->n)};
}
std::span<double> Ida::yp_mut() {
  return {N_VGetArrayPointer(parts_->yp), static_cast<std::size_t>(parts_->n)};
}
std::span<const int> Ida::roots() const {
  return {parts_->root_flags.data(), static_cast<std::size_t>(parts_->nroots)};
}

quarbel::Status Ida::reinit(double t0) {
  Parts& p = *parts_;
  p.totals = p.totals + p.current();
  if (auto s = check("IDAReInit", IDAReInit(p.mem, t0, p.yy, p.yp)); !s) return s;
  if (p.sens && p.sens->active) {
    p.sens->zero();
    return check("IDASensReInit", IDASensReInit(p.mem, IDA_SIMULTANEOUS, p.sens->yS, p.sens->ypS));
  }
  return {};
}

SundialsCounts Ida::counters() const {
  return parts_->current() + parts_->totals;
}
void* Ida::memory() const {
  return parts_->mem;
}
std::int64_t Ida::n() const {
  return parts_->n;
}

// ---------------------------------------------------------------------------------------------
// Accessors

double* dense_data(SUNMatrix matrix) {
  return SUNDenseMatrix_Data(matrix);
}

SparseArrays sparse_arrays(SUNMatrix matrix) {
  return {SUNSparseMatrix_Data(matrix), SUNSparseMatrix_IndexPointers(matrix),
          SUNSparseMatrix_IndexValues(matrix)};
}

double* nv_data(N_Vector vector) {
  return N_VGetArrayPointer(vector);
}

double cvode_current_step(void* cvode_mem) {
  double h = 0.0;
  CVodeGetCurrentStep(cvode_mem, &h);
  return h;
}

double ida_current_step(void* ida_mem) {
  double h = 0.0;
  IDAGetCurrentStep(ida_mem, &h);
  return h;
}

StepsAndSolveFails cvode_steps_and_solve_fails(void* cvode_mem) {
  StepsAndSolveFails r{0, 0};
  CVodeGetNumSteps(cvode_mem, &r.steps);
  CVodeGetNumStepSolveFails(cvode_mem, &r.solve_fails);
  return r;
}

}  // namespace quarbel_solvers::sundials
