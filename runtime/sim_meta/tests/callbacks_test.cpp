// The integrator callbacks over the fake engine. The integrations run the same problem twice:
// through the callbacks over a fake-engine model, and through hand-written callbacks doing the
// same arithmetic on CVODE, IDA or the DASKR port called directly; both must take the same steps
// and evaluations and give the same numbers to the last bit, and both the analytic solution to
// the tolerance. The failure paths are driven by calling the callbacks directly.
#include "quarbel_sim_meta/callbacks.hpp"

#include <gtest/gtest.h>
#include <nvector/nvector_serial.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "daskr/solver.hpp"
#include "quarbel_sim_meta/asserts.hpp"
#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/jacobian.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/rtclock.hpp"
#include "quarbel_sim_meta/solver_setup.hpp"
#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/simflags.hpp"
#include "quarbel_solvers/sundials.hpp"
#include "quarbel_testkit/fake_engine.hpp"
#include "quarbel_testkit/scoped_flags.hpp"

namespace {

namespace d = quarbel_sim_meta::driver;
namespace sun = quarbel_solvers::sundials;
namespace qbxlog = quarbel_solvers::qbxlog;
namespace simflags = quarbel_solvers::simflags;
using quarbel_sim_meta::DaeInfo;
using quarbel_sim_meta::JacAInfo;
using quarbel_sim_meta::JacSym;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_sim_meta::LayoutOptions;
using quarbel_testkit::ScopedFlags;
using quarbel_testkit::fake_engine::FakeEngine;
using JM = simflags::JacobianMethod;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// State count of the ODE model and also the length of the fixed arrays in this file, so changing
// it means rewriting the model functions, the Jacobian tables and the start vectors together.
constexpr std::uint32_t N = 3;

// ---------------------------------------------------------------------------------------------
// The model: x0' = -2 x0, x1' = -x1^2, x2' = x0 - x2 from (1, 1, 0):
// x0 = e^-2t, x1 = 1 / (1 + t), x2 = e^-t - e^-2t.

void f_of(const double* x, double* f) {
  // x and f must not overlap, because f[0] is written before x[0] is read again for f[2]. The fake
  // engine and the hand-written callbacks both go through this one function, which is what makes a
  // comparison to the last bit possible.
  f[0] = -2.0 * x[0];
  f[1] = -(x[1] * x[1]);
  f[2] = x[0] - x[2];
}

double analytic_x(std::size_t i, double t) {
  const double x[N] = {std::exp(-2 * t), 1 / (1 + t), std::exp(-t) - std::exp(-2 * t)};
  return x[i];
}

double jac_entry(std::size_t r, std::size_t c, const double* x) {
  const double J[N][N] = {{-2.0, 0, 0}, {0, -2.0 * x[1], 0}, {1.0, 0, -1.0}};
  return J[r][c];
}

JacAInfo model_jacobian() {
  JacAInfo j;
  j.size = N;
  // The rows stored for each column, four entries in all, which is the non-zero count passed when
  // the sparse matrices are made.
  j.column_rows = {{0, 2}, {1}, {2}};
  // Columns in one group must share no row, so that one evaluation yields them together. Columns 0
  // and 1 touch rows {0, 2} and {1} and can share; column 2 touches row 2, as column 0 does, and
  // needs its own group. A difference Jacobian therefore costs two evaluations.
  j.colour_groups = {{0, 1}, {2}};
  return j;
}

Layout ode_layout() {
  LayoutCounts c;
  c.states = N;
  c.zero_crossings = 2;
  return Layout::build(c, {});
}

// A DAE-mode layout: n states, m algebraic variables (the other reals), n + m residuals.
Layout dae_layout(std::uint32_t n, std::uint32_t m, std::uint32_t params = 0,
                  std::uint32_t crossings = 0) {
  // The reals are laid out as states, derivatives, then algebraic variables, so the first
  // algebraic one lies 8 * 2n bytes after real_off: 16 for n = 1 and 32 for n = 2, the offsets the
  // DAE tests use.
  LayoutCounts c;
  c.states = n;
  c.other_reals = m;
  c.real_params = params;
  c.dae_residuals = n + m;
  c.dae_algebraic = m;
  c.zero_crossings = crossings;
  LayoutOptions o;
  o.dae_mode = 1;
  return Layout::build(c, o);
}

// The model on a fake engine with a forward symbolic Jacobian; the switches make it fail.
class OdeModel {
 public:
  // Builds a complete callback context over the engine. The lambdas capture `this` and ctx holds
  // pointers to the engine, Jacobian and pattern members, so the object has to stay where it was
  // built.
  OdeModel() : layout(ode_layout()), engine(FakeEngine::options_for_extra(layout, 256)) {
    state_.swap();
    const std::uint32_t e = engine.extra_address();
    jac = model_jacobian();
    JacSym sym;
    // Seeds take the first 24 bytes of the extra area (e, e + 8, e + 16) and results start at e +
    // 32, so the two ranges do not overlap and end at e + 56, well inside the 256 bytes requested.
    for (std::uint32_t i = 0; i < N; ++i) {
      sym.seeds.push_back(static_cast<std::int32_t>(e + 8 * i));
      sym.results.push_back(static_cast<std::int32_t>(e + 32 + 8 * i));
    }
    jac.sym = sym;
    // Reads the states from model memory and writes the derivatives N doubles further on. The
    // switches are read at call time, so a test may flip them between calls. The derivatives are
    // written even when the function then answers false, which stands for a model throw.
    engine.define("functionODE", [this](FakeEngine& m) {
      ++odes;
      contexts.push_back(m.get_i32(layout.context_off));
      double x[N], f[N];
      for (std::uint32_t i = 0; i < N; ++i) x[i] = m.get_f64(layout.real_off + 8 * i);
      f_of(x, f);
      if (nan_derivative) f[1] = NaN;
      for (std::uint32_t i = 0; i < N; ++i) m.put_f64(layout.real_off + 8 * (N + i), f[i]);
      // Marks a nonlinear system as failed while the function itself still answers true, so the
      // callback has to look at this word to notice. The value 2 is reported as system 1 in the
      // log.
      if (fail_system) m.put_i32(layout.failed_nls_off, 2);
      return !(throws || (throw_after >= 0 && odes > throw_after));
    });
    // Multiplies the Jacobian by the seed vector. With seeds (1, 1, 0) the results are (-2, -2 x1,
    // 1): each row comes from a single column because the colour group shares no row. The states
    // are read from model memory, so they must have been put there before the call.
    engine.define("functionJacA_column", [this](FakeEngine& m) {
      double x[N];
      for (std::uint32_t i = 0; i < N; ++i) x[i] = m.get_f64(layout.real_off + 8 * i);
      for (std::uint32_t r = 0; r < N; ++r) {
        double sum = 0.0;
        for (std::uint32_t c = 0; c < N; ++c) {
          sum += jac_entry(r, c, x) * m.get_f64(static_cast<std::uint32_t>(jac.sym->seeds[c]));
        }
        m.put_f64(static_cast<std::uint32_t>(jac.sym->results[r]), sum);
      }
      return true;
    });
    // Has nothing to compute, since the zero-crossing function below reads just a state and the
    // time.
    engine.define("functionZeroCrossingsEquations", [](FakeEngine&) { return true; });
    // Notes the assertion hold and the context in force during the call, so that a test can check
    // them afterwards. The two crossings are x0 - 0.5 and t - 0.3, the time being the double at
    // address 0.
    engine.define("functionZeroCrossings", [this](FakeEngine& m) {
      holds.push_back(d::assert_hold());
      contexts.push_back(m.get_i32(layout.context_off));
      m.put_f64(m.zc_target(), m.get_f64(layout.real_off) - 0.5);
      m.put_f64(m.zc_target() + 8, m.get_f64(0) - 0.3);
      return !throws;
    });
    // Built from jac, so it comes after the rows, colours and symbolic addresses have been filled
    // in.
    pattern = d::IdaPattern::create(jac, true);
    ctx.engine = &engine;
    ctx.state_count = N;
    ctx.zc_count = 2;
    ctx.jac = &jac;
    ctx.pattern = &pattern;
    ctx.jac_method = JM::coloredSymbolical;
    ctx.nominals = nominals;
    ctx.rtol = 1e-6;
    ctx.time_addr = 0;
    ctx.state_addr = layout.real_off;
    ctx.deriv_addr = layout.real_off + 8 * N;
    ctx.failed_nls_off = layout.failed_nls_off;
    ctx.zc_off = layout.zc_off;
    ctx.context_addr = engine.context_addr();
    ctx.error_stage_addr = engine.error_stage_addr();
    // The work vectors need one entry per state before a callback is run.
    for (auto* v : {&ctx.scratch, &ctx.saved, &ctx.inv_delta, &ctx.saved_yp}) v->assign(N, 0.0);
  }
  // Pairs with the swap in the constructor, so the swapped-in state lasts exactly as long as the
  // model.
  ~OdeModel() { state_.swap(); }
  // A copy would keep lambdas and ctx pointers that refer to the original object.
  OdeModel(const OdeModel&) = delete;
  OdeModel& operator=(const OdeModel&) = delete;

  Layout layout;
  FakeEngine engine;
  JacAInfo jac;
  d::IdaPattern pattern;
  std::vector<double> nominals = std::vector<double>(N, 1.0);
  d::ResCtx ctx;
  // Runs of functionODE, including those that end in a throw. Difference Jacobians are checked
  // against it: one run per colour.
  int odes = 0;
  int throw_after = -1;
  // `throws` makes both functionODE and functionZeroCrossings answer false; the other two switches
  // act on functionODE alone.
  bool throws = false, nan_derivative = false, fail_system = false;
  // Filled by functionODE and functionZeroCrossings in call order, so its length also shows how
  // many of the two ran.
  std::vector<std::int32_t> contexts;
  std::vector<std::uint8_t> holds;

 private:
  d::ThreadState state_;
};

// A SUNDIALS context with serial vectors of given values, for calling callbacks directly.
class Vectors {
 public:
  Vectors() : context_(*sun::sun_context()) {}
  // The destructor body runs before the members are destroyed, so the vectors and matrices are
  // freed while their SUNDIALS context still exists.
  ~Vectors() {
    for (N_Vector v : vectors_) N_VDestroy(v);
    for (SUNMatrix m : matrices_) SUNMatDestroy(m);
  }
  // The returned vector stays owned by this object: callers must not destroy it, nor use it after
  // the Vectors object is gone.
  N_Vector make(const std::vector<double>& values) {
    N_Vector v = N_VNew_Serial(static_cast<sunindextype>(values.size()), context_.get());
    std::copy(values.begin(), values.end(), N_VGetArrayPointer(v));
    vectors_.push_back(v);
    return v;
  }
  // nnz is the capacity for stored entries. The pattern is not set here; the Jacobian callback
  // under test has to write the index arrays along with the values.
  SUNMatrix sparse(std::int64_t n, std::int64_t nnz) {
    SUNMatrix m = SUNSparseMatrix(n, n, nnz, CSC_MAT, context_.get());
    matrices_.push_back(m);
    return m;
  }
  SUNMatrix dense(std::int64_t n) {
    SUNMatrix m = SUNDenseMatrix(n, n, context_.get());
    matrices_.push_back(m);
    return m;
  }

 private:
  sun::Context context_;
  std::vector<N_Vector> vectors_;
  std::vector<SUNMatrix> matrices_;
};

// Copies the values out, because the spans point into an integrator or vector that may be gone by
// the time the result is compared.
std::vector<double> span_values(std::span<const double> s) {
  return {s.begin(), s.end()};
}

// The value of entry (r, c) of a CSC matrix, 0 when not stored.
double csc_at(SUNMatrix J, std::int64_t r, std::int64_t c) {
  // Walks the stored entries of column c, from its index pointer to that of the next column. With
  // pointers {0, 2, 3, 4} and rows {0, 2, 1, 2}, entry (2, 0) is found at k = 1, while (1, 0) is
  // not stored and gives 0. Tests can thus compare against the full analytic matrix.
  const sun::SparseArrays a = sun::sparse_arrays(J);
  for (auto k = a.index_pointers[c]; k < a.index_pointers[c + 1]; ++k) {
    if (a.index_values[k] == r) return a.data[k];
  }
  return 0.0;
}

// ---------------------------------------------------------------------------------------------
// Hand-written callbacks of the same problem

int direct_rhs(double, N_Vector y, N_Vector ydot, void*) {
  f_of(N_VGetArrayPointer(y), N_VGetArrayPointer(ydot));
  return 0;
}

// The CSC pattern with the diagonal: columns {0, 2}, {1}, {2}.
void direct_csc(SUNMatrix J, const double* x, double cj) {
  // Writes df/dy - cj I, so cj = 0 gives the plain df/dy that CVODE wants. With x[1] = 1 and cj =
  // 40 the middle entry is -42. The index arrays are rewritten on each call, so the result does
  // not depend on what the integrator left in J.
  const sun::SparseArrays a = sun::sparse_arrays(J);
  const sunindextype ptr[] = {0, 2, 3, 4}, rows[] = {0, 2, 1, 2};
  std::copy(ptr, ptr + 4, a.index_pointers);
  std::copy(rows, rows + 4, a.index_values);
  a.data[0] = -2.0 - cj;
  a.data[1] = 1.0;
  a.data[2] = -2.0 * x[1] - cj;
  a.data[3] = -1.0 - cj;
}

int direct_cvode_jac(double, N_Vector y, N_Vector, SUNMatrix J, void*, N_Vector, N_Vector,
                     N_Vector) {
  // CVODE forms its own I - gamma J from this matrix, hence no cj term.
  direct_csc(J, N_VGetArrayPointer(y), 0.0);
  return 0;
}

// Computes f - y'. The sign is free for IDA as long as the Jacobian uses the same one; here it
// must also match ida_res for the two runs to agree bit for bit.
int direct_ida_res(double, N_Vector y, N_Vector yp, N_Vector rr, void*) {
  double* r = N_VGetArrayPointer(rr);
  f_of(N_VGetArrayPointer(y), r);
  const double* p = N_VGetArrayPointer(yp);
  for (std::uint32_t i = 0; i < N; ++i) r[i] -= p[i];
  return 0;
}

int direct_ida_jac(double, double cj, N_Vector y, N_Vector, N_Vector, SUNMatrix J, void*, N_Vector,
                   N_Vector, N_Vector) {
  // IDA wants dF/dy + cj dF/dy'. With F = f - y' the second factor is -I, which gives df/dy - cj.
  direct_csc(J, N_VGetArrayPointer(y), cj);
  return 0;
}

void direct_dassl_res(const double*, const double* y, const double* yp, const double*,
                      double* delta, std::int32_t*, double*, std::int32_t*) {
  // delta holds f first and is then overwritten with y' - f, the opposite sign to the IDA
  // residual. The flag argument is left alone, which DASKR reads as success.
  f_of(y, delta);
  for (std::uint32_t i = 0; i < N; ++i) delta[i] = yp[i] - delta[i];
}

// pd is column-major, entry (r, c) at r + c * N. Four entries are written and the rest of pd must
// already be zero on entry.
void direct_dassl_jac(const double*, const double* y, const double*, const double*, double* pd,
                      const double* cj, const double*, const double*, double*, std::int32_t*) {
  pd[0 + 0 * N] = -(-2.0);
  pd[2 + 0 * N] = -1.0;
  pd[1 + 1 * N] = -(-2.0 * y[1]);
  pd[2 + 2 * N] = -(-1.0);
  // The diagonal sits at indices 0, 4 and 8. Since F = y' - f, dF/dy' is the identity and CJ is
  // added: with y[1] = 1 and CJ = 4, pd[4] becomes 2 + 4 = 6.
  for (std::uint32_t j = 0; j < N; ++j) pd[j * (N + 1)] += *cj;
}

const std::vector<double> Y0 = {1.0, 1.0, 0.0};
// Equals f at Y0: -2 * 1, -(1 * 1) and 1 - 0. IDA and DASKR need values consistent with the
// residual at the start, and no correction step is run first.
const std::vector<double> YP0 = {-2.0, -1.0, 1.0};

// ---------------------------------------------------------------------------------------------
// Callbacks against the integrators called directly

struct CvodeRun {
  sun::SundialsCounts counts;
  std::vector<double> y;
  double t = 0;
};

// Runs one integration from 0 to 1 with fixed tolerances, so two calls differ in nothing but their
// callbacks. A non-null data with set_integrator must point to a ResCtx, as it is cast to one.
CvodeRun run_cvode(CVRhsFn rhs, CVLsJacFn jac, void* data, bool set_integrator) {
  const std::vector<double> abstol(N, 1e-8);
  auto cvode = sun::Cvode::create(Y0, abstol, 0, 0.0, 1e-6, rhs, nullptr, true, true, 4, jac);
  EXPECT_TRUE(cvode) << cvode.error().message;
  // ASSERT macros need a function returning void, so the check above only records the failure and
  // an empty run is returned here to avoid using a missing integrator.
  if (!cvode) return {};
  if (data != nullptr) {
    EXPECT_TRUE(cvode->set_user_data(data));
    // The memory pointer exists only after creation, so it is stored in the context here, before
    // the first step calls back.
    if (set_integrator) static_cast<d::ResCtx*>(data)->integrator = cvode->memory();
  }
  CvodeRun run;
  const sun::StepOutcome o = cvode->step_internal(1.0, true, false, run.t);
  EXPECT_EQ(o.code, sun::StepCode::reached);
  run.counts = cvode->counters();
  run.y = span_values(cvode->y());
  return run;
}

// Everything compared with EXPECT_EQ is exact, doubles included: the callbacks must do the same
// arithmetic in the same order as the hand-written ones, since a single rounding difference could
// change step sizes and counters.
TEST(CvodeCallbacks, TakeTheSameStepsAsCvodeCalledDirectly) {
  OdeModel model;
  for (std::uint32_t i = 0; i < N; ++i) model.engine.put_f64(model.layout.real_off + 8 * i, Y0[i]);
  const CvodeRun through = run_cvode(d::cvode_rhs, d::cvode_jac, &model.ctx, true);
  const CvodeRun direct = run_cvode(direct_rhs, direct_cvode_jac, nullptr, false);
  // The message is evaluated only when the assertion fails, that is, when pending_error does hold
  // a value.
  ASSERT_FALSE(model.ctx.pending_error) << *model.ctx.pending_error;
  EXPECT_EQ(through.counts, direct.counts);
  EXPECT_EQ(through.t, direct.t);
  EXPECT_EQ(through.y, direct.y);  // to the last bit
  EXPECT_EQ(model.ctx.calls, direct.counts.evals);
  EXPECT_EQ(model.ctx.jacobians, direct.counts.jac_evals);
  // Guards against an empty comparison: with no Jacobian evaluation, agreement of the two runs
  // would say nothing about cvode_jac.
  EXPECT_GT(direct.counts.jac_evals, 0u);
  // The bound is looser than the relative tolerance of 1e-6, because the integrator controls the
  // error of each step and not the error accumulated up to t = 1.
  for (std::size_t i = 0; i < N; ++i) EXPECT_NEAR(through.y[i], analytic_x(i, 1.0), 1e-5);
  // Every right-hand side ran in the right-hand-side context and left the algebraic one.
  for (const std::int32_t c : model.contexts) EXPECT_EQ(c, d::CONTEXT_RHS);
  EXPECT_EQ(model.engine.get_i32(model.layout.context_off), d::CONTEXT_ALGEBRAIC);
}

struct IdaRun {
  sun::SundialsCounts counts;
  std::vector<double> y, yp;
};

// Serves both the three-state ODE form and the two-unknown DAE form, so the vector lengths follow
// y0. A non-null data is cast to ResCtx; ids, when given, marks each unknown as differential (1)
// or algebraic (0).
IdaRun run_ida(const std::vector<double>& y0, const std::vector<double>& yp0, IDAResFn res,
               IDALsJacFn jac, sun::IdaLinearSolver kind, std::int64_t nnz, void* data,
               const std::vector<double>* ids) {
  const std::vector<double> abstol(y0.size(), 1e-8);
  auto ida = sun::Ida::create(y0, yp0, abstol, 0, 0.0, 1e-6, res, nullptr, kind, nnz, jac, {});
  EXPECT_TRUE(ida) << ida.error().message;
  if (!ida) return {};
  if (data != nullptr) {
    EXPECT_TRUE(ida->set_user_data(data));
    // Set before the first step, so the callbacks can already reach IDA's memory when the first
    // Jacobian is formed.
    static_cast<d::ResCtx*>(data)->integrator = ida->memory();
  } else {
    EXPECT_TRUE(ida->set_user_data(nullptr));
  }
  if (ids != nullptr) EXPECT_TRUE(ida->set_id(*ids, false));
  IdaRun run;
  double t = 0.0;
  EXPECT_EQ(ida->step(1.0, false, t).code, sun::StepCode::reached);
  EXPECT_EQ(t, 1.0);
  run.counts = ida->counters();
  run.y = span_values(ida->y());
  run.yp = span_values(ida->yp());
  return run;
}

// Both runs use the KLU solver with room for the four pattern entries, so differences could come
// only from the callbacks.
TEST(IdaCallbacks, OdeModeTakesTheSameStepsAsIdaCalledDirectly) {
  OdeModel model;
  const IdaRun through =
      run_ida(Y0, YP0, d::ida_res, d::ida_jac, sun::IdaLinearSolver::klu, 4, &model.ctx, nullptr);
  const IdaRun direct = run_ida(Y0, YP0, direct_ida_res, direct_ida_jac, sun::IdaLinearSolver::klu,
                                4, nullptr, nullptr);
  ASSERT_FALSE(model.ctx.pending_error) << *model.ctx.pending_error;
  EXPECT_EQ(through.counts, direct.counts);
  EXPECT_EQ(through.y, direct.y);
  EXPECT_EQ(through.yp, direct.yp);
  EXPECT_EQ(model.ctx.calls, direct.counts.evals);
  EXPECT_GT(direct.counts.jac_evals, 0u);
  for (std::size_t i = 0; i < N; ++i) EXPECT_NEAR(through.y[i], analytic_x(i, 1.0), 1e-5);
}

// The same DAE-mode finite differences as ida_jac: x' = z, 0 = z + x, y = (x, z).
double dae_increment(double y, double v, double h, double rtol) {
  // Traced for y = 1, v = -1, h = 0.01 and rtol = 1e-6: a = 2e-6 and s = 1, so dd is 2^-26, and it
  // turns negative because h * v < 0. For y = v = 0, s is 0, not above a, and is replaced by 1.
  // The order of operations has to match the callback's to the last bit.
  const double a = rtol * std::abs(y) + rtol * 1.0;
  double s = std::fmax(std::abs(y), std::abs(h * v));
  if (!(s > a)) s = std::fmax(a, 1.0);
  double dd = s * 1.4901161193847656e-08;
  if (h * v < 0.0) dd = -dd;
  // Returns the change y really undergoes after rounding, not the one asked for, so the later
  // division uses the exact step.
  return (y + dd) - y;
}

// x' - z and z + x. The fake engine and the direct residual share this function, so both runs see
// identical residual bits.
void dae_residual(const double* y, const double* yp, double* r) {
  r[0] = yp[0] - y[1];
  r[1] = y[1] + y[0];
}

int direct_dae_res(double, N_Vector y, N_Vector yp, N_Vector rr, void*) {
  dae_residual(N_VGetArrayPointer(y), N_VGetArrayPointer(yp), N_VGetArrayPointer(rr));
  return 0;
}

// Lets direct_dae_jac reach IDA's current step size, as that run is given no user data. It has to
// be assigned after the integrator is created and before its first step.
void* DAE_IDA_MEM = nullptr;

int direct_dae_jac(double, double cj, N_Vector yv, N_Vector ypv, N_Vector rrv, SUNMatrix J, void*,
                   N_Vector, N_Vector, N_Vector) {
  double* y = N_VGetArrayPointer(yv);
  double* yp = N_VGetArrayPointer(ypv);
  const double* rr = N_VGetArrayPointer(rrv);
  double* values = SUNDenseMatrix_Data(J);
  std::fill_n(values, 4, 0.0);
  const double h = sun::ida_current_step(DAE_IDA_MEM);
  // Perturbs one unknown at a time, moving y[j] by dd and yp[j] by cj * dd, so the quotient is
  // dF/dy + cj dF/dy'. Column 0 comes out near (cj, 1) and column 1 near (-1, 1); z' does not
  // occur in the residual, so its shift has no effect.
  for (int j = 0; j < 2; ++j) {
    const double dd = dae_increment(y[j], yp[j], h, 1e-6);
    const double inv = 1.0 / dd;
    // The vectors belong to IDA. Saved copies are put back instead of subtracting dd, which could
    // leave a rounding error behind.
    const double sy = y[j], syp = yp[j];
    y[j] += dd;
    yp[j] += cj * dd;
    double r[2];
    dae_residual(y, yp, r);
    y[j] = sy;
    yp[j] = syp;
    // Multiplying by the stored inverse may round differently from dividing by dd, so this form
    // must stay the same as the callback's. The index is column-major with two rows.
    for (int i = 0; i < 2; ++i) values[i + 2 * j] = (r[i] - rr[i]) * inv;
  }
  return 0;
}

// Wires a ResCtx by hand for one state and one algebraic variable, runs it through ida_res and
// ida_jac, and then repeats the problem with the hand-written pair. The solution is x = e^-t, z =
// -e^-t.
TEST(IdaCallbacks, DaeModeTakesTheSameStepsAsIdaCalledDirectly) {
  const Layout layout = dae_layout(1, 1);
  FakeEngine engine(layout);
  d::ThreadState state;
  state.swap();
  const std::uint32_t z_at = layout.real_off + 16;
  engine.define("evaluateDAEResiduals", [&](FakeEngine& m) {
    const double y[2] = {m.get_f64(layout.real_off), m.get_f64(z_at)};
    const double yp[1] = {m.get_f64(layout.real_off + 8)};
    double r[2];
    dae_residual(y, yp, r);
    m.put_f64(layout.dae_residual_off, r[0]);
    m.put_f64(layout.dae_residual_off + 8, r[1]);
    return true;
  });
  DaeInfo info;
  info.algebraic_addresses = {z_at};
  const d::DaeSolve dae = d::DaeSolve::create(layout, info);
  JacAInfo jac;
  jac.size = 2;
  jac.column_rows = {{0, 1}, {0, 1}};
  // Both columns touch both rows, so they cannot share a colour and each gets its own evaluation.
  jac.colour_groups = {{0}, {1}};
  const std::vector<double> nominals = {1.0};
  d::ResCtx ctx;
  ctx.engine = &engine;
  ctx.state_count = 1;
  ctx.dae = &dae;
  ctx.jac = &jac;
  ctx.jac_method = JM::coloredNumerical;
  ctx.nominals = nominals;
  ctx.rtol = 1e-6;
  ctx.state_addr = layout.real_off;
  ctx.deriv_addr = layout.real_off + 8;
  ctx.failed_nls_off = layout.failed_nls_off;
  ctx.context_addr = engine.context_addr();
  ctx.error_stage_addr = engine.error_stage_addr();
  // Consistent at the start: z = -x and x' = z = -1. The derivative of z is not used by the
  // residual, so 0 will do.
  const std::vector<double> y0 = {1.0, -1.0}, yp0 = {-1.0, 0.0};
  const IdaRun through =
      run_ida(y0, yp0, d::ida_res, d::ida_jac, sun::IdaLinearSolver::dense, 0, &ctx, &dae.ids);
  // The direct run reads IDA's step from its own memory.
  const std::vector<double> abstol(2, 1e-8);
  auto ida = sun::Ida::create(y0, yp0, abstol, 0, 0.0, 1e-6, direct_dae_res, nullptr,
                              sun::IdaLinearSolver::dense, 0, direct_dae_jac, {});
  ASSERT_TRUE(ida);
  DAE_IDA_MEM = ida->memory();
  ASSERT_TRUE(ida->set_id(dae.ids, false));
  double t = 0;
  ASSERT_EQ(ida->step(1.0, false, t).code, sun::StepCode::reached);
  ASSERT_FALSE(ctx.pending_error) << *ctx.pending_error;
  EXPECT_EQ(through.counts, ida->counters());
  EXPECT_EQ(through.y, span_values(ida->y()));
  EXPECT_EQ(through.yp, span_values(ida->yp()));
  EXPECT_GT(through.counts.jac_evals, 0u);
  EXPECT_NEAR(through.y[0], std::exp(-1.0), 1e-5);
  EXPECT_NEAR(through.y[1], -std::exp(-1.0), 1e-5);
  state.swap();
}

struct DaskrRun {
  std::vector<double> y;
  std::int32_t steps = 0, residuals = 0, jacobians = 0, idid = 0;
};

DaskrRun run_daskr(daskr::solver::ResFn res, daskr::solver::JacdFn jac,
                   const d::DaskrSettings& settings) {
  // ddaskr writes to these arrays, so each run takes its own copies and both start from the same
  // settings.
  std::vector<std::int32_t> info = settings.info, iwork = settings.iwork;
  std::vector<double> rwork = settings.rwork;
  std::vector<double> y = Y0, yp = YP0, rtol(N, 1e-6), atol(N, 1e-8);
  double t = 0.0;
  const double tout = 1.0;
  DaskrRun run;
  std::int32_t jroot[1] = {0};
  // An idid of 1 means a step was taken in intermediate-output mode and tout is not reached yet,
  // so the call is repeated. Any other value ends the loop, errors included; the test then
  // requires 3, tout reached. No root functions are passed, hence the count 0.
  do {
    daskr::solver::ddaskr(
        res, N, &t, y.data(), yp.data(), &tout, info.data(), rtol.data(), atol.data(), &run.idid,
        rwork.data(), static_cast<std::int32_t>(rwork.size()), iwork.data(),
        static_cast<std::int32_t>(iwork.size()), nullptr, nullptr, jac, daskr::solver::dummy_jack,
        daskr::solver::dummy_psol, daskr::solver::dummy_rt, 0, jroot);
  } while (run.idid == 1);
  run.y = y;
  // DASKR's counters at IWORK(11), (12) and (13) in Fortran numbering: steps, residual evaluations
  // and Jacobian evaluations.
  run.steps = iwork[10];
  run.residuals = iwork[11];
  run.jacobians = iwork[12];
  return run;
}

TEST(DaskrCallbacks, TakeTheSameStepsAsTheDaskrPortCalledDirectly) {
  OdeModel model;
  model.ctx.jac_method = JM::coloredSymbolical;
  quarbel_sim_meta::SimMeta meta;
  meta.layout = model.layout;
  meta.jac_a = model.jac;
  const ScopedFlags flags{simflags::SimFlags{}};
  const auto settings = d::DaskrSettings::create(meta);
  ASSERT_TRUE(settings);
  // Requires that the settings select a user-supplied Jacobian. Otherwise DASKR would form its own
  // differences and dassl_jac would never be exercised.
  ASSERT_EQ(settings->info[4], 1);
  // The DASKR callbacks find their context through this pointer instead of an argument. It must be
  // set before the run and is cleared after it, so it does not outlive the local model.
  d::RES_CTX = &model.ctx;
  const DaskrRun through = run_daskr(d::dassl_res, d::dassl_jac, *settings);
  d::RES_CTX = nullptr;
  const DaskrRun direct = run_daskr(direct_dassl_res, direct_dassl_jac, *settings);
  ASSERT_FALSE(model.ctx.pending_error) << *model.ctx.pending_error;
  EXPECT_EQ(through.idid, 3);
  EXPECT_EQ(direct.idid, 3);
  EXPECT_EQ(through.steps, direct.steps);
  EXPECT_EQ(through.residuals, direct.residuals);
  EXPECT_EQ(through.jacobians, direct.jacobians);
  EXPECT_GT(direct.jacobians, 0);
  EXPECT_EQ(through.y, direct.y);
  EXPECT_EQ(model.ctx.jacobians, static_cast<std::uint64_t>(direct.jacobians));
  for (std::size_t i = 0; i < N; ++i) EXPECT_NEAR(through.y[i], analytic_x(i, 1.0), 1e-4);
}

// ---------------------------------------------------------------------------------------------
// The coloured difference Jacobians against the analytic one

const std::vector<double> X = {0.7, -1.3, 2.1};

// Each block evaluates one callback at X with the base residual it expects and compares the nine
// entries with jac_entry. The base must match the callback's own sign and y', since the difference
// is taken against it.
TEST(DifferenceJacobians, AgreeWithTheAnalyticJacobianToTheSquareRootOfEpsilon) {
  const double tol = 1e-6;  // about sqrt(eps) relative, entries of order 1
  {
    SCOPED_TRACE("cvode_jac");
    OdeModel model;
    model.ctx.jac_method = JM::coloredNumerical;
    Vectors v;
    double f[N];
    f_of(X.data(), f);
    N_Vector y = v.make(X);
    N_Vector fy = v.make({f[0], f[1], f[2]});
    SUNMatrix J = v.sparse(N, 4);
    ASSERT_EQ(d::cvode_jac(0.5, y, fy, J, &model.ctx, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(model.odes, 2);  // one evaluation per colour
    for (std::uint32_t r = 0; r < N; ++r) {
      for (std::uint32_t c = 0; c < N; ++c) {
        EXPECT_NEAR(csc_at(J, r, c), jac_entry(r, c, X.data()), tol) << r << "," << c;
      }
    }
    EXPECT_EQ(span_values({N_VGetArrayPointer(y), N}), X);  // states restored
    EXPECT_EQ(model.engine.get_i32(model.layout.context_off), d::CONTEXT_ALGEBRAIC);
    EXPECT_EQ(model.ctx.jacobians, 1u);
  }
  {
    SCOPED_TRACE("ida_jac ODE mode");
    OdeModel model;
    model.ctx.jac_method = JM::coloredNumerical;
    Vectors v;
    double f[N];
    f_of(X.data(), f);
    const std::vector<double> yp = {0.25, -0.5, 1.0};
    N_Vector y = v.make(X);
    N_Vector ypv = v.make(yp);
    // The unperturbed residual f - y'. A base of the other sign or without y' would put a huge
    // error, about its size divided by the increment, into the quotients.
    N_Vector rr = v.make({f[0] - yp[0], f[1] - yp[1], f[2] - yp[2]});
    SUNMatrix J = v.sparse(N, 4);
    const double cj = 40.0;
    ASSERT_EQ(d::ida_jac(0.5, cj, y, ypv, rr, J, &model.ctx, nullptr, nullptr, nullptr), 0);
    for (std::uint32_t r = 0; r < N; ++r) {
      for (std::uint32_t c = 0; c < N; ++c) {
        // For example entry (0, 0) is -2 - 40 = -42, while (2, 0) stays 1.
        const double expected = jac_entry(r, c, X.data()) - (r == c ? cj : 0.0);
        EXPECT_NEAR(csc_at(J, r, c), expected, tol) << r << "," << c;
      }
    }
    // The unperturbed states are back in model memory.
    for (std::uint32_t i = 0; i < N; ++i) {
      EXPECT_EQ(model.engine.get_f64(model.layout.real_off + 8 * i), X[i]);
    }
  }
  {
    SCOPED_TRACE("dassl_jac");
    OdeModel model;
    model.ctx.jac_method = JM::coloredNumerical;
    double f[N];
    f_of(X.data(), f);
    const std::vector<double> yp = {0.25, -0.5, 1.0};
    // The x1^2 entry is off by about the size of the increment. One scaled up by 1e6 would be near
    // 0.015, far outside tol, so the check passes only if a large weight does not enlarge the
    // increment.
    std::vector<double> delta(N), pd(N * N, 0.0), wt(N, 1e6);
    for (std::uint32_t i = 0; i < N; ++i) delta[i] = yp[i] - f[i];
    const double t = 0.5, cj = 40.0, h = 1e-3;
    d::RES_CTX = &model.ctx;
    d::dassl_jac(&t, X.data(), yp.data(), delta.data(), pd.data(), &cj, &h, wt.data(), nullptr,
                 nullptr);
    d::RES_CTX = nullptr;
    ASSERT_FALSE(model.ctx.pending_error);
    EXPECT_EQ(model.odes, 2);
    for (std::uint32_t r = 0; r < N; ++r) {
      for (std::uint32_t c = 0; c < N; ++c) {
        const double expected = -jac_entry(r, c, X.data()) + (r == c ? cj : 0.0);
        EXPECT_NEAR(pd[r + c * N], expected, tol) << r << "," << c;
      }
    }
  }
}

// IDA's residual is f - y', its symbolic ODE-mode Jacobian df/dy - cj; DASKR's residual is
// y' - f and its Jacobian -df/dy + CJ.
TEST(ResidualSigns, IdaAndDaskr) {
  OdeModel model;
  Vectors v;
  const std::vector<double> yp = {0.25, -0.5, 1.0};
  double f[N];
  f_of(X.data(), f);
  N_Vector y = v.make(X), ypv = v.make(yp), rr = v.make({0, 0, 0});
  ASSERT_EQ(d::ida_res(0.5, y, ypv, rr, &model.ctx), 0);
  for (std::uint32_t i = 0; i < N; ++i) EXPECT_EQ(N_VGetArrayPointer(rr)[i], f[i] - yp[i]);
  SUNMatrix J = v.sparse(N, 4);
  // The symbolic Jacobian reads the states from model memory, where the ida_res call above has
  // left them. Its entries are computed without differences, so they are compared exactly.
  ASSERT_EQ(d::ida_jac(0.5, 10.0, y, ypv, rr, J, &model.ctx, nullptr, nullptr, nullptr), 0);
  for (std::uint32_t r = 0; r < N; ++r) {
    for (std::uint32_t c = 0; c < N; ++c) {
      EXPECT_EQ(csc_at(J, r, c), jac_entry(r, c, X.data()) - (r == c ? 10.0 : 0.0));
    }
  }
  // Dense without a pattern.
  model.ctx.pattern = nullptr;
  SUNMatrix D = v.dense(N);
  ASSERT_EQ(d::ida_jac(0.5, 10.0, y, ypv, rr, D, &model.ctx, nullptr, nullptr, nullptr), 0);
  for (std::uint32_t r = 0; r < N; ++r) {
    for (std::uint32_t c = 0; c < N; ++c) {
      EXPECT_EQ(SUNDenseMatrix_Data(D)[r + c * N],
                jac_entry(r, c, X.data()) - (r == c ? 10.0 : 0.0));
    }
  }

  std::vector<double> delta(N);
  std::int32_t ires = 0;
  const double t = 0.5, cj = 3.0;
  d::RES_CTX = &model.ctx;
  d::dassl_res(&t, X.data(), yp.data(), &cj, delta.data(), &ires, nullptr, nullptr);
  EXPECT_EQ(ires, 0);
  for (std::uint32_t i = 0; i < N; ++i) EXPECT_EQ(delta[i], yp[i] - f[i]);
  d::RES_CTX = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Failure paths

// An engine error behind which the model raised an assertion: a model throw, recoverable.
void raise_with_assertion(OdeModel& m) {
  // The derivative address is moved to the end of engine memory, so access to it fails. On its own
  // that is fatal; the queued assertion turns the same error into a recoverable one.
  m.ctx.deriv_addr = static_cast<std::uint32_t>(m.engine.size());
  m.engine.pending_asserts.push_back(d::RawAssert{});
}

// The answers follow the SUNDIALS convention: 0 is success, a positive value lets the integrator
// retry with a smaller step, and a negative one stops it. Only the fatal case leaves a pending
// error.
TEST(CvodeRhsFailures, RecoverableAndFatalAnswers) {
  struct Case {
    const char* name;
    std::function<void(OdeModel&)> arrange;
    int result;
    bool pending;
  };
  const Case cases[] = {
      {"success", [](OdeModel&) {}, 0, false},
      {"nan_derivative", [](OdeModel& m) { m.nan_derivative = true; }, 1, false},
      {"model_throw", [](OdeModel& m) { m.throws = true; }, 1, false},
      {"failed_system", [](OdeModel& m) { m.fail_system = true; }, 1, false},
      {"outside_memory",
       [](OdeModel& m) { m.ctx.deriv_addr = static_cast<std::uint32_t>(m.engine.size()); }, -1,
       true},
      {"error_with_pending_assertion", [](OdeModel& m) { raise_with_assertion(m); }, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh model for each case, because arrange changes switches and addresses that would carry
    // over to the next.
    OdeModel model;
    c.arrange(model);
    Vectors v;
    N_Vector y = v.make(X), ydot = v.make({0, 0, 0});
    EXPECT_EQ(d::cvode_rhs(0.5, y, ydot, &model.ctx), c.result);
    EXPECT_EQ(model.ctx.pending_error.has_value(), c.pending);
    // Failed evaluations count as calls too.
    EXPECT_EQ(model.ctx.calls, 1u);
    EXPECT_EQ(model.engine.get_i32(model.layout.context_off), d::CONTEXT_ALGEBRAIC);
    // The error-stage pair is back as it was.
    EXPECT_EQ(model.engine.get_i32(model.engine.error_stage_addr()), 0);
    if (c.result == 1) EXPECT_EQ(model.ctx.last_fail_time, 0.5);
  }
}

// A failed nonlinear system is reported before the callbacks answer 1.
TEST(CvodeRhsFailures, AFailedSystemIsReportedOnTheAssertStream) {
  OdeModel model;
  model.fail_system = true;
  Vectors v;
  N_Vector y = v.make(X), ydot = v.make({0, 0, 0}), rr = v.make({0, 0, 0});
  qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  for (const bool ida : {false, true}) {
    SCOPED_TRACE(ida ? "ida_res" : "cvode_rhs");
    qbxlog::start_capture();
    EXPECT_EQ(
        ida ? d::ida_res(0.5, y, ydot, rr, &model.ctx) : d::cvode_rhs(0.5, y, ydot, &model.ctx), 1);
    const std::string log = qbxlog::take_capture();
    EXPECT_NE(log.find("Solving non-linear system 1 failed at time=0.5."), std::string::npos)
        << log;
  }
}

TEST(CvodeRhsFailures, AFailureAtTheInitialPointAnswersTheStoredDerivatives) {
  OdeModel model;
  model.throws = true;
  // The model would give (-1.4, -1.69, -1.4) at X, so finding 7, 8, 9 in ydot shows that they come
  // from the stored point.
  d::CvodeInitialPoint initial{0.0, X, {7.0, 8.0, 9.0}};
  model.ctx.cvode_initial = &initial;
  Vectors v;
  N_Vector y = v.make(X), ydot = v.make({0, 0, 0});
  EXPECT_EQ(d::cvode_rhs(0.0, y, ydot, &model.ctx), 0);
  EXPECT_EQ(span_values({N_VGetArrayPointer(ydot), N}), initial.ydot);
  // Still NaN, so the answered failure was not recorded as one.
  EXPECT_TRUE(std::isnan(model.ctx.last_fail_time));
  // Another time or other states fail as usual.
  EXPECT_EQ(d::cvode_rhs(0.1, y, ydot, &model.ctx), 1);
  // Differs from the stored states in the last entry alone, which is enough for the stored answer
  // not to apply.
  N_Vector other = v.make({0.7, -1.3, 2.2});
  EXPECT_EQ(d::cvode_rhs(0.0, other, ydot, &model.ctx), 1);
}

// A model whose assertion fails from t = 0.2 on: CVODE cannot pass it. Afterwards, a call at the
// time of the last failure, with a step-solve failure since and no new step, is fatal with the
// warning; without a new failure, or at another time, it stays recoverable.
TEST(CvodeRhsFailures, AnAssertionThatCannotBePassedStopsTheIntegrator) {
  OdeModel model;
  // Replaces the fixture's functionODE. The result is still written, but the function answers
  // false once the time at address 0 reaches 0.2.
  model.engine.define("functionODE", [&model](FakeEngine& m) {
    double x[N], f[N];
    for (std::uint32_t i = 0; i < N; ++i) x[i] = m.get_f64(model.layout.real_off + 8 * i);
    f_of(x, f);
    for (std::uint32_t i = 0; i < N; ++i) m.put_f64(model.layout.real_off + 8 * (N + i), f[i]);
    return m.get_f64(0) < 0.2;
  });
  const std::vector<double> abstol(N, 1e-8);
  auto cvode = sun::Cvode::create(Y0, abstol, 0, 0.0, 1e-6, d::cvode_rhs, nullptr, true, true, 4,
                                  d::cvode_jac);
  ASSERT_TRUE(cvode);
  ASSERT_TRUE(cvode->set_user_data(&model.ctx));
  model.ctx.integrator = cvode->memory();
  qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  double t = 0;
  EXPECT_EQ(cvode->step_internal(1.0, true, false, t).code, sun::StepCode::failure);
  EXPECT_LT(t, 0.2 + 1e-9);
  const sun::StepsAndSolveFails counts = sun::cvode_steps_and_solve_fails(cvode->memory());
  // The cases below use solve_fails - 1 and cast it to an unsigned type, so at least one failure
  // is needed to keep it from wrapping.
  ASSERT_GT(counts.solve_fails, 0);

  struct Case {
    const char* name;
    double time;
    long fails_before;
    int result;
  };
  const Case cases[] = {
      {"same_time_new_failure", 0.7, counts.solve_fails - 1, -1},
      {"same_time_no_new_failure", 0.7, counts.solve_fails, 1},
      {"other_time", 0.7000001, counts.solve_fails - 1, 1},
  };
  Vectors v;
  N_Vector y = v.make(X), ydot = v.make({0, 0, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the record of the previous failure in place by hand: same step count as now, so no new
    // step, and one solve failure fewer in the cases that need a new one since. The times used lie
    // beyond 0.2, so the model throws in each case.
    model.ctx.last_fail_time = 0.7;
    model.ctx.fail_steps = static_cast<std::uint64_t>(counts.steps);
    model.ctx.fail_solve_fails = static_cast<std::uint64_t>(c.fails_before);
    qbxlog::start_capture();
    EXPECT_EQ(d::cvode_rhs(c.time, y, ydot, &model.ctx), c.result);
    const std::string log = qbxlog::take_capture();
    // The warning must appear exactly when the answer is -1.
    EXPECT_EQ(log.find(d::ASSERT_STOPS_INTEGRATOR) != std::string::npos, c.result == -1) << log;
  }
}

// Same cases as for CVODE, with one difference: a NaN derivative is passed on with answer 0,
// whereas cvode_rhs answers 1 for it.
TEST(IdaResFailures, RecoverableAndFatalAnswers) {
  struct Case {
    const char* name;
    std::function<void(OdeModel&)> arrange;
    int result;
  };
  const Case cases[] = {
      {"success", [](OdeModel&) {}, 0},
      {"nan_is_not_tested", [](OdeModel& m) { m.nan_derivative = true; }, 0},
      {"model_throw", [](OdeModel& m) { m.throws = true; }, 1},
      {"failed_system", [](OdeModel& m) { m.fail_system = true; }, 1},
      {"outside_memory",
       [](OdeModel& m) { m.ctx.deriv_addr = static_cast<std::uint32_t>(m.engine.size()); }, -1},
      {"error_with_pending_assertion", [](OdeModel& m) { raise_with_assertion(m); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OdeModel model;
    c.arrange(model);
    Vectors v;
    N_Vector y = v.make(X), yp = v.make({0, 0, 0}), rr = v.make({0, 0, 0});
    EXPECT_EQ(d::ida_res(0.5, y, yp, rr, &model.ctx), c.result);
    EXPECT_EQ(model.ctx.pending_error.has_value(), c.result == -1);
  }
}

// A difference Jacobian built from a failed evaluation is not answered as success.
TEST(JacobianFailures, FailedEvaluationsAreRecoverableForCvodeAndIda) {
  struct Case {
    const char* name;
    std::function<void(OdeModel&)> arrange;
    int result;
  };
  const Case cases[] = {
      {"model_throw", [](OdeModel& m) { m.throws = true; }, 1},
      {"failed_system", [](OdeModel& m) { m.fail_system = true; }, 1},
      {"outside_memory",
       [](OdeModel& m) { m.ctx.deriv_addr = static_cast<std::uint32_t>(m.engine.size()); }, -1},
      {"error_with_pending_assertion", [](OdeModel& m) { raise_with_assertion(m); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool ida : {false, true}) {
      SCOPED_TRACE(ida ? "ida_jac" : "cvode_jac");
      OdeModel model;
      // Difference mode makes the Jacobian run functionODE, which is where the arranged failures
      // act.
      model.ctx.jac_method = JM::coloredNumerical;
      c.arrange(model);
      Vectors v;
      N_Vector y = v.make(X), fy = v.make({0, 0, 0}), yp = v.make({0, 0, 0});
      SUNMatrix J = v.sparse(N, 4);
      const int r = ida ? d::ida_jac(0.5, 1.0, y, yp, fy, J, &model.ctx, nullptr, nullptr, nullptr)
                        : d::cvode_jac(0.5, y, fy, J, &model.ctx, nullptr, nullptr, nullptr);
      EXPECT_EQ(r, c.result);
      EXPECT_EQ(model.ctx.pending_error.has_value(), c.result == -1);
      EXPECT_EQ(model.engine.get_i32(model.layout.context_off), d::CONTEXT_ALGEBRAIC);
      // The perturbed states must be put back on the failure path as well, since y belongs to the
      // integrator.
      EXPECT_EQ(span_values({N_VGetArrayPointer(y), N}), X);
    }
  }
  // Without a description or pattern: fatal.
  OdeModel model;
  Vectors v;
  N_Vector y = v.make(X), fy = v.make({0, 0, 0});
  SUNMatrix J = v.sparse(N, 4);
  model.ctx.pattern = nullptr;
  EXPECT_EQ(d::cvode_jac(0.5, y, fy, J, &model.ctx, nullptr, nullptr, nullptr), -1);
  // With the pattern already null, ida_jac could still fill a dense matrix from the description;
  // removing the description too is what makes it fatal.
  model.ctx.jac = nullptr;
  EXPECT_EQ(d::ida_jac(0.5, 1.0, y, fy, fy, J, &model.ctx, nullptr, nullptr, nullptr), -1);
}

// Walks one model through DASKR's flag values: -1 asks for a retry, -2 stops the run. Once an
// error is pending, later residual calls keep answering -2 and root calls answer 1 without running
// the model.
TEST(DaskrFailures, AFatalErrorStopsTheResidualAndRootCallbacks) {
  OdeModel model;
  const std::vector<double> yp(N, 0.0);
  std::vector<double> delta(N), rval(2);
  const double t = 0.5, cj = 1.0;
  const std::int32_t neq = N, nrt = 2;
  d::RES_CTX = &model.ctx;
  std::int32_t ires = 0;
  model.throws = true;
  d::dassl_res(&t, X.data(), yp.data(), &cj, delta.data(), &ires, nullptr, nullptr);
  EXPECT_EQ(ires, -1);  // recoverable
  model.throws = false;
  model.fail_system = true;
  ires = 0;
  d::dassl_res(&t, X.data(), yp.data(), &cj, delta.data(), &ires, nullptr, nullptr);
  EXPECT_EQ(ires, -1);
  model.fail_system = false;
  EXPECT_EQ(d::dassl_rt(&neq, &t, X.data(), yp.data(), &nrt, rval.data(), nullptr, nullptr), 0);
  EXPECT_EQ(rval, (std::vector<double>{X[0] - 0.5, 0.5 - 0.3}));
  const std::uint32_t deriv = model.ctx.deriv_addr;
  model.ctx.deriv_addr = static_cast<std::uint32_t>(model.engine.size());
  ires = 0;
  d::dassl_res(&t, X.data(), yp.data(), &cj, delta.data(), &ires, nullptr, nullptr);
  EXPECT_EQ(ires, -2);
  ASSERT_TRUE(model.ctx.pending_error);
  EXPECT_EQ(*model.ctx.pending_error, "SimData read out of range");
  // The address is valid again from here on, so the failures that follow come from the pending
  // error and not from a new bad access.
  model.ctx.deriv_addr = deriv;
  const int odes = model.odes;
  ires = 0;
  d::dassl_res(&t, X.data(), yp.data(), &cj, delta.data(), &ires, nullptr, nullptr);
  EXPECT_EQ(ires, -2);
  EXPECT_EQ(d::dassl_rt(&neq, &t, X.data(), yp.data(), &nrt, rval.data(), nullptr, nullptr), 1);
  EXPECT_EQ(model.odes, odes);  // the model was not touched again
  d::RES_CTX = nullptr;
  ires = 0;
  d::dassl_res(&t, X.data(), yp.data(), &cj, delta.data(), &ires, nullptr, nullptr);
  EXPECT_EQ(ires, -2);  // no context
}

TEST(DaskrFailures, AThrowInsideTheRootFunctionsFailsThem) {
  OdeModel model;
  const std::vector<double> yp(N, 0.0);
  std::vector<double> rval(2);
  const double t = 0.5;
  const std::int32_t neq = N, nrt = 2;
  d::RES_CTX = &model.ctx;
  // Inside stage 1 a throw marks the hit word: the root functions fail.
  const d::StagePair previous = d::set_error_stage(model.engine, model.ctx.error_stage_addr, 1);
  // The throw leaves the hit word set, and nothing clears it before the second call. That call
  // must therefore compare the word with its value on entry, not merely test it.
  model.throws = true;
  EXPECT_EQ(d::dassl_rt(&neq, &t, X.data(), yp.data(), &nrt, rval.data(), nullptr, nullptr), 1);
  // A hit word already set before the call does not count.
  model.throws = false;
  EXPECT_EQ(d::dassl_rt(&neq, &t, X.data(), yp.data(), &nrt, rval.data(), nullptr, nullptr), 0);
  (void)d::took_error_stage(model.engine, model.ctx.error_stage_addr, previous);
  EXPECT_FALSE(model.ctx.pending_error);
  d::RES_CTX = nullptr;
}

// An increment that rounds to zero (state 0, derivative 0, no weight, nominal factor 0): DASKR
// takes the default increment instead, CVODE divides by it as computed.
TEST(DifferenceJacobians, AVanishingIncrementBecomesTheDefaultForDaskrOnly) {
  OdeModel model;
  model.ctx.jac_method = JM::coloredNumerical;
  model.ctx.nominal_factor = 0.0;
  model.ctx.rtol = 0.0;
  const std::vector<double> x = {0.0, 0.0, 0.0}, yp = {0.0, 0.0, 0.0};
  std::vector<double> delta(N, 0.0), pd(N * N, 0.0);
  const std::vector<double> wt(N, std::numeric_limits<double>::infinity());
  const double t = 0.0, cj = 0.0, h = 1e-3;
  d::RES_CTX = &model.ctx;
  d::dassl_jac(&t, x.data(), yp.data(), delta.data(), pd.data(), &cj, &h, wt.data(), nullptr,
               nullptr);
  d::RES_CTX = nullptr;
  // With d = 2^-26 and a base residual of 0, column 0 gives 2d / d = 2 and -d / d = -1. CJ is 0,
  // so the diagonal gets no addition, and d is a power of two, so the quotients are exact.
  EXPECT_EQ(pd[0], 2.0);
  EXPECT_EQ(pd[2], -1.0);
  EXPECT_EQ(pd[1 + N], 1.4901161193847656e-08);  // (d^2 - 0) / d with d = 2^-26
  EXPECT_EQ(pd[2 + 2 * N], 1.0);

  Vectors v;
  N_Vector y = v.make(x), fy = v.make({0, 0, 0});
  SUNMatrix J = v.sparse(N, 4);
  ASSERT_EQ(d::cvode_jac(0.0, y, fy, J, &model.ctx, nullptr, nullptr, nullptr), 0);
  // The increment is 0 here, so the quotient is not finite, yet the callback above still answers
  // 0.
  EXPECT_FALSE(std::isfinite(csc_at(J, 0, 0)));
}

// ---------------------------------------------------------------------------------------------
// Root functions

TEST(RootCallbacks, EvaluateInTheEventContextWithAssertionsHeld) {
  OdeModel model;
  // Starts from a hold of 1, not 0, so the test can tell restoring the earlier value from simply
  // clearing it.
  d::set_assert_hold(1);
  Vectors v;
  N_Vector y = v.make(X);
  double gout[2] = {0, 0};
  ASSERT_EQ(d::cvode_root(0.5, y, gout, &model.ctx), 0);
  EXPECT_EQ(gout[0], X[0] - 0.5);
  EXPECT_EQ(gout[1], 0.5 - 0.3);
  EXPECT_EQ(model.holds, (std::vector<std::uint8_t>{2}));
  // A single entry: the zero-crossing function ran once and functionODE, which records here too,
  // did not run.
  EXPECT_EQ(model.contexts, (std::vector<std::int32_t>{d::CONTEXT_EVENTS}));
  EXPECT_EQ(d::assert_hold(), 1);  // restored
  EXPECT_EQ(model.engine.get_i32(model.layout.context_off), d::CONTEXT_ALGEBRAIC);
  d::set_assert_hold(0);
  // IDA in ODE mode passes the same values; an error is pending and fatal.
  N_Vector yp = v.make({0, 0, 0});
  ASSERT_EQ(d::ida_root(0.5, y, yp, gout, &model.ctx), 0);
  EXPECT_EQ(d::assert_hold(), 0);
  // Moves the crossings past the end of engine memory, so reaching them is an engine error and the
  // root function answers -1.
  model.ctx.zc_off = static_cast<std::uint32_t>(model.engine.size());
  EXPECT_EQ(d::cvode_root(0.5, y, gout, &model.ctx), -1);
  EXPECT_TRUE(model.ctx.pending_error);
}

// ---------------------------------------------------------------------------------------------
// DAE mode and sensitivities in model memory

TEST(IdaResidual, DaeModePushesDerivativesAndAlgebraicsAndSensitivities) {
  // Two states, one algebraic variable, two parameters and one crossing. The fake functions log
  // their order and argument, so the test checks both the values pushed into memory and the
  // sequence of calls.
  const Layout layout = dae_layout(2, 1, 2, 1);
  FakeEngine engine(layout);
  d::ThreadState state;
  state.swap();
  const std::uint32_t z_at = layout.real_off + 32;
  std::vector<std::string> calls;
  engine.define("functionUpdateBoundParameters", [&](FakeEngine& m) {
    // Records the parameter as seen when the bound parameters are updated: 4.5 shows that the
    // sensitivity value was written first.
    calls.push_back("bound:" + std::to_string(m.get_f64(layout.real_param_off + 8)));
    return true;
  });
  engine.define("evaluateDAEResiduals", [&](FakeEngine& m) {
    calls.push_back("residuals:" + std::to_string(m.last_argument()));
    for (std::uint32_t i = 0; i < 3; ++i) {
      // Echo x0, der(x1), z.
      const std::uint32_t from[] = {layout.real_off, layout.real_off + 24, z_at};
      m.put_f64(layout.dae_residual_off + 8 * i, m.get_f64(from[i]));
    }
    return true;
  });
  engine.define("functionZeroCrossings", [&](FakeEngine& m) {
    calls.push_back("zc");
    m.put_f64(m.zc_target(), m.get_f64(z_at) * 2);
    return true;
  });
  DaeInfo info;
  info.algebraic_addresses = {z_at};
  const d::DaeSolve dae = d::DaeSolve::create(layout, info);
  const std::vector<std::int32_t> sens_offsets = {
      static_cast<std::int32_t>(layout.real_param_off + 8)};
  const std::vector<double> sens_values = {4.5};
  d::ResCtx ctx;
  ctx.engine = &engine;
  ctx.state_count = 2;
  ctx.zc_count = 1;
  ctx.dae = &dae;
  ctx.state_addr = layout.real_off;
  ctx.deriv_addr = layout.real_off + 16;
  ctx.failed_nls_off = layout.failed_nls_off;
  ctx.zc_off = layout.zc_off;
  ctx.context_addr = engine.context_addr();
  ctx.error_stage_addr = engine.error_stage_addr();
  ctx.sens_offsets = sens_offsets;
  ctx.sens_values = sens_values;
  // y holds x0, x1, z, and yp the matching derivatives. The 99 for z' is a marker that must not
  // turn up in the echoed residuals (1.5, -0.75, -3).
  const std::vector<double> y = {1.5, 2.5, -3.0}, yp = {0.5, -0.75, 99.0};
  std::vector<double> res(3);
  ASSERT_TRUE(d::ida_residual(ctx, y, yp, res, 0.25));
  EXPECT_EQ(res, (std::vector<double>{1.5, -0.75, -3.0}));
  EXPECT_EQ(engine.get_f64(0), 0.25);
  EXPECT_EQ(calls, (std::vector<std::string>{"bound:4.500000", "residuals:1"}));
  double gout[1] = {0};
  Vectors v;
  N_Vector yv = v.make(y), ypv = v.make(yp);
  calls.clear();
  ASSERT_EQ(d::ida_root(0.25, yv, ypv, gout, &ctx), 0);
  // The residuals run before the crossings, with argument 4 instead of 1, because the crossing
  // reads z from model memory. The bound parameters are not updated again.
  EXPECT_EQ(calls, (std::vector<std::string>{"residuals:4", "zc"}));
  EXPECT_EQ(gout[0], -6.0);
  state.swap();
}

TEST(DaeCalcIc, FindsConsistentValuesOrFails) {
  struct Case {
    const char* name;
    bool solvable;
  };
  for (const Case c : {Case{"consistent", true}, Case{"no_real_solution", false}}) {
    SCOPED_TRACE(c.name);
    // y = (x, z): x' = z, 0 = z + x, or 0 = z^2 + 1 without a real solution.
    struct Data {
      bool solvable;
    } data{c.solvable};
    // A captureless lambda, as needed for conversion to the C function pointer type; the switch
    // reaches it through the user data.
    IDAResFn res = [](double, N_Vector y, N_Vector yp, N_Vector rr, void* user) -> int {
      const double* a = N_VGetArrayPointer(y);
      const double* p = N_VGetArrayPointer(yp);
      double* r = N_VGetArrayPointer(rr);
      r[0] = p[0] - a[1];
      r[1] = static_cast<Data*>(user)->solvable ? a[1] + a[0] : a[1] * a[1] + 1.0;
      return 0;
    };
    // Deliberately inconsistent. x = 2 is differential and stays fixed, so z must move from 5 to
    // -2 and x' from 0 to -2. In the other case z^2 + 1 is at least 1, so no z can satisfy it.
    const std::vector<double> y0 = {2.0, 5.0}, yp0 = {0.0, 0.0}, abstol(2, 1e-8);
    auto ida = sun::Ida::create(y0, yp0, abstol, 0, 0.0, 1e-6, res, nullptr,
                                sun::IdaLinearSolver::dense, 0, nullptr, {});
    ASSERT_TRUE(ida);
    ASSERT_TRUE(ida->set_user_data(&data));
    ASSERT_TRUE(ida->set_id(std::vector<double>{1.0, 0.0}, false));
    // Adds the solver stream to the default mask, since the log line checked below needs it; the
    // default is put back after the call.
    qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK |
                     (std::uint64_t{1} << quarbel_solvers::LOG_SOLVER));
    qbxlog::start_capture();
    const quarbel::Status s = d::dae_calc_ic(*ida, 0.0, 1e-6);
    const std::string log = qbxlog::take_capture();
    qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
    EXPECT_NE(log.find("##IDA## do event update at 0"), std::string::npos) << log;
    if (c.solvable) {
      ASSERT_TRUE(s) << s.error().message;
      EXPECT_NEAR(ida->y()[1], -2.0, 1e-8);
      EXPECT_NEAR(ida->yp()[0], -2.0, 1e-8);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message, d::IDA_CALC_IC_FAILED);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The Jacobian dump of the DASKR callback

TEST(DaskrJacobianDump, PrintsMinusPdAndTheVerification) {
  OdeModel model;
  const std::vector<std::string> names = {"a", "b", "c"};
  model.ctx.state_names = names;
  double f[N];
  f_of(X.data(), f);
  const std::vector<double> yp = {0.25, -0.5, 1.0};
  std::vector<double> delta(N), pd(N * N, 0.0), wt(N, 1e6);
  for (std::uint32_t i = 0; i < N; ++i) delta[i] = yp[i] - f[i];
  const double t = 0.5, cj = 4.0, h = 1e-3;
  qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK |
                   (std::uint64_t{1} << quarbel_solvers::LOG_JAC));
  qbxlog::start_capture();
  d::RES_CTX = &model.ctx;
  // The symbolic Jacobian reads the states the last residual left in model memory.
  std::int32_t ires = 0;
  std::vector<double> residual(N);
  d::dassl_res(&t, X.data(), yp.data(), &cj, residual.data(), &ires, nullptr, nullptr);
  // Confirms that the hand-computed delta is exactly what dassl_res gives, so the verification
  // starts from the true base residual.
  ASSERT_EQ(residual, delta);
  d::dassl_jac(&t, X.data(), yp.data(), delta.data(), pd.data(), &cj, &h, wt.data(), nullptr,
               nullptr);
  d::RES_CTX = nullptr;
  const std::string log = qbxlog::take_capture();
  qbxlog::set_mask(quarbel_solvers::DEFAULT_LOG_MASK);
  ASSERT_FALSE(model.ctx.pending_error);
  // -PD is df/dy - CJ on the diagonal.
  for (const std::string line :
       {"DASSL-Solver: analytical Jacobian pd (column-major) at time=0.5",
        "J(row=0:'a', col=0:'a') = -6 [flat=0]", "J(row=2:'c', col=0:'a') = 1 [flat=2]",
        "J(row=1:'b', col=1:'b') = -1.4 [flat=4]", "J(row=2:'c', col=2:'c') = -5 [flat=8]",
        "Jacobian verification: analytical vs. numerical",
        "Max absolute difference: ", "Max relative difference: "}) {
    // The expected numbers use CJ = 4: -2 - 4 = -6, 2.6 - 4 = -1.4 and -1 - 4 = -5, while the
    // off-diagonal 1 is unchanged. The flat index is row + 3 * column, so (1, 1) is 4.
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The state values are back in model memory; PD is the analytic one.
  for (std::uint32_t i = 0; i < N; ++i) {
    EXPECT_EQ(model.engine.get_f64(model.layout.real_off + 8 * i), X[i]);
  }
  // Exactly 2 + 4. The numerical Jacobian formed for the verification must not overwrite the one
  // handed back to DASKR.
  EXPECT_EQ(pd[0], 2.0 + cj);
  EXPECT_EQ(model.engine.get_i32(model.layout.context_off), d::CONTEXT_ALGEBRAIC);
}

}  // namespace

namespace {

// With profiling on, every callback restarts the solver's slot 12 once on its way out; the
// Jacobians count in slot 5, the DASKR residual in slot 9 and the DASKR roots in slot 4.
TEST(CallbackTimers, SolverTimeIsHandedToTheCallbackSlots) {
  OdeModel model;
  quarbel_sim_meta::rtclock::enable(true);
  // enabled() is dereferenced, so profiling must be switched on first.
  const quarbel_sim_meta::rtclock::Clocks& c = *quarbel_sim_meta::rtclock::enabled();
  Vectors v;
  N_Vector y = v.make(X), ydot = v.make({0, 0, 0});
  ASSERT_EQ(d::cvode_rhs(0.5, y, ydot, &model.ctx), 0);
  EXPECT_EQ(c.count[12], 1u);
  SUNMatrix J = v.sparse(N, 4);
  ASSERT_EQ(d::cvode_jac(0.5, y, ydot, J, &model.ctx, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(c.count[12], 2u);
  EXPECT_EQ(c.count[5], 1u);
  const std::vector<double> yp(N, 0.0);
  std::vector<double> delta(N), rval(2);
  const double t = 0.5, cj = 1.0;
  const std::int32_t neq = N, nrt = 2;
  std::int32_t ires = 0;
  d::RES_CTX = &model.ctx;
  d::dassl_res(&t, X.data(), yp.data(), &cj, delta.data(), &ires, nullptr, nullptr);
  EXPECT_EQ(c.count[9], 1u);
  EXPECT_EQ(d::dassl_rt(&neq, &t, X.data(), yp.data(), &nrt, rval.data(), nullptr, nullptr), 0);
  EXPECT_EQ(c.count[4], 1u);
  // One restart for each of the four callbacks run: cvode_rhs, cvode_jac, dassl_res and dassl_rt.
  EXPECT_EQ(c.count[12], 4u);
  d::RES_CTX = nullptr;
  // Profiling is shared state, so it is switched off again for the tests that run afterwards.
  quarbel_sim_meta::rtclock::enable(false);
}

}  // namespace
