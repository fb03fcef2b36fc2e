// Overhead of the CVODE and IDA adapters against CVODE and IDA called directly with the same
// settings: a whole run (set-up, integration to the end, release) of the Robertson problem and of
// a 1-D heat equation with 1000 cells, with dense (difference-quotient Jacobian) and KLU (user
// Jacobian) linear solvers. Each benchmark reports the integrator's steps as a counter, so that
// the two sides can be seen to do the same work.
#include <benchmark/benchmark.h>
#include <cvode/cvode.h>
#include <cvode/cvode_ls.h>
#include <idas/idas.h>
#include <idas/idas_ls.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunlinsol/sunlinsol_klu.h>

#include <cmath>
#include <numbers>
#include <quarbel_solvers/sundials.hpp>
#include <vector>

#include "sundials_problems.hpp"

namespace {

namespace sun = quarbel_solvers::sundials;
using sundials_problems::Problem;

// u_i' = (u_{i-1} - 2 u_i + u_{i+1}) / dx^2 on (0, 1), u = 0 at both ends, u(0, x) = sin(pi x).
constexpr int heat_cells = 1000;
// The 1000 unknowns are interior points only, so they cut (0, 1) into 1001 intervals and dx is
// 1/1001.
constexpr double heat_dx = 1.0 / (heat_cells + 1);

// The two end rows have one neighbour each and take the boundary value 0 for the other, so du[0]
// is c * (-2 u[0] + u[1]).
void heat_f(const double* u, double* du) {
  const double c = 1.0 / (heat_dx * heat_dx);
  for (int i = 0; i < heat_cells; ++i) {
    const double left = i > 0 ? u[i - 1] : 0.0;
    const double right = i + 1 < heat_cells ? u[i + 1] : 0.0;
    du[i] = c * (left - 2.0 * u[i] + right);
  }
}

// One record serves the ODE and the DAE runs. Its two empty vectors, y0 and atol, are filled below
// with one entry per cell, since the drivers index both up to n.
Problem heat() {
  Problem p{"heat", heat_cells, {}, {}, 1e-6, {0.01, 0.02, 0.05, 0.1}, heat_f, nullptr, nullptr};
  // Cell i lies at x = (i + 1) dx: cell 0 at 1/1001 and cell 999 at 1000/1001, so neither boundary
  // point is stored.
  for (int i = 0; i < heat_cells; ++i)
    p.y0.push_back(std::sin(std::numbers::pi * heat_dx * (i + 1)));
  p.atol.assign(heat_cells, 1e-8);
  return p;
}

// Tridiagonal Jacobians in CSC form (3n - 2 nonzeros).
constexpr sunindextype heat_nnz = 3 * heat_cells - 2;

// Writes scale * A + diagonal_shift * I, with A the second-difference matrix of heat_f, so that
// one routine serves both integrators. Pointers, row indices and values are all rewritten on each
// call.
void heat_csc(double diagonal_shift, double scale, SUNMatrix J) {
  sunindextype* colptr = SUNSparseMatrix_IndexPointers(J);
  sunindextype* rows = SUNSparseMatrix_IndexValues(J);
  double* data = SUNSparseMatrix_Data(J);
  const double c = scale / (heat_dx * heat_dx);
  sunindextype k = 0;
  // Column 0 fills slots 0 and 1 (rows 0 and 1), column 1 starts at slot 2 with rows 0 to 2,
  // column 2 at slot 5. The last column again has two entries, so k ends at 2998, which is
  // heat_nnz.
  for (int j = 0; j < heat_cells; ++j) {
    colptr[j] = k;
    // The comma puts the row index in slot k before the increment in the second half moves k on.
    if (j > 0) rows[k] = j - 1, data[k++] = c;
    rows[k] = j, data[k++] = -2.0 * c + diagonal_shift;
    if (j + 1 < heat_cells) rows[k] = j + 1, data[k++] = c;
  }
  // Column j spans colptr[j] up to colptr[j + 1], so the last column needs this closing entry.
  colptr[heat_cells] = k;
}

// CVODE asks for df/dy. The equation is linear, so the matrix depends on neither t nor y and the
// arguments go unused; 0 reports success.
int heat_ode_jac(double, N_Vector, N_Vector, SUNMatrix J, void*, N_Vector, N_Vector, N_Vector) {
  heat_csc(0.0, 1.0, J);
  return 0;
}

// IDA asks for dF/dy + cj dF/dy'. For a residual y' - f(y) that is cj I - A, hence scale -1 and
// shift cj; the diagonal becomes 2/dx^2 + cj.
int heat_dae_jac(double, double cj, N_Vector, N_Vector, N_Vector, SUNMatrix J, void*, N_Vector,
                 N_Vector, N_Vector) {
  heat_csc(cj, -1.0, J);
  return 0;
}

// Robertson's Jacobians as a full 3 x 3 pattern.
CVLsJacFn ode_jac_of(const Problem& p) {
  // The problems are told apart by size alone, so a further problem with 1000 unknowns would also
  // get the tridiagonal callback.
  return p.n == heat_cells ? heat_ode_jac : sundials_problems::ode_jac;
}
IDALsJacFn dae_jac_of(const Problem& p) {
  return p.n == heat_cells ? heat_dae_jac : sundials_problems::dae_jac;
}
sunindextype nnz_of(const Problem& p) {
  // Heat needs 2998 entries, Robertson 3 * 3 = 9. Adapter and direct runs both take their sparse
  // capacity from here.
  return p.n == heat_cells ? heat_nnz : p.n * p.n;
}

Problem problem(int which) {
  return which == 0 ? sundials_problems::robertson() : heat();
}
Problem dae_problem(int which) {
  // Robertson has a separate DAE form, while the heat record is used unchanged for both
  // integrators.
  return which == 0 ? sundials_problems::robertson_dae() : heat();
}

// ---------------------------------------------------------------------------------------------

void cvode_adapter(benchmark::State& state) {
  // The problem is built before the timed loop, and it outlives each integrator that is given a
  // pointer to it.
  const Problem p = problem(static_cast<int>(state.range(0)));
  const bool sparse = state.range(1) != 0;
  std::uint64_t steps = 0;
  for (auto _ : state) {
    // The Jacobian argument alone makes the choice here: a null one means the dense solver with
    // difference quotients, a callback means KLU.
    auto cvode =
        sun::Cvode::create(p.y0, p.atol, 0, 0.0, p.rtol, sundials_problems::ode_rhs, nullptr, true,
                           true, nnz_of(p), sparse ? ode_jac_of(p) : nullptr);
    if (!cvode) return state.SkipWithError(cvode.error().message.c_str());
    // The same ode_rhs serves both problems, so the record has to be attached before the first
    // step evaluates it.
    cvode->set_user_data(const_cast<Problem*>(&p));
    double t = 0.0;
    for (double tout : p.outputs)
      if (cvode->step_internal(tout, false, false, t).code == sun::StepCode::failure)
        return state.SkipWithError("CVODE failed");
    // Each run overwrites the count, so the reported counter is that of one run and not a sum over
    // iterations.
    steps = cvode->counters().steps;
    benchmark::DoNotOptimize(cvode->y().data());
  }
  state.counters["steps"] = static_cast<double>(steps);
}

// The same run through the C interface. CVodeInit has to come before the tolerances and the linear
// solver, and the Jacobian can be set only once a linear solver is attached.
void cvode_direct(benchmark::State& state) {
  const Problem p = problem(static_cast<int>(state.range(0)));
  const bool sparse = state.range(1) != 0;
  long steps = 0;
  for (auto _ : state) {
    SUNContext ctx = nullptr;
    // The vectors, matrix, solver and integrator below all belong to this context, which is why it
    // is freed last.
    SUNContext_Create(nullptr, &ctx);
    N_Vector y = N_VNew_Serial(p.n, ctx), atol = N_VNew_Serial(p.n, ctx);
    for (int i = 0; i < p.n; ++i) NV_Ith_S(y, i) = p.y0[i], NV_Ith_S(atol, i) = p.atol[i];
    SUNMatrix a =
        sparse ? SUNSparseMatrix(p.n, p.n, nnz_of(p), CSC_MAT, ctx) : SUNDenseMatrix(p.n, p.n, ctx);
    SUNLinearSolver ls = sparse ? SUNLinSol_KLU(y, a, ctx) : SUNLinSol_Dense(y, a, ctx);
    void* mem = CVodeCreate(CV_BDF, ctx);
    CVodeInit(mem, sundials_problems::ode_rhs, 0.0, y);
    CVodeSVtolerances(mem, p.rtol, atol);
    CVodeSetLinearSolver(mem, ls, a);
    // Null selects the built-in difference quotient, which CVODE offers for dense but not for
    // sparse matrices.
    CVodeSetJacFn(mem, sparse ? ode_jac_of(p) : nullptr);
    // Zero means no upper limit for the step size, and for the initial step that CVODE estimates
    // it.
    CVodeSetMaxStep(mem, 0.0);
    CVodeSetInitStep(mem, 0.0);
    // These limits influence how steps are chosen or when a run gives up, so they must agree with
    // the adapter's for the step counts to be comparable.
    CVodeSetMaxOrd(mem, 5);
    CVodeSetMaxConvFails(mem, 10);
    CVodeSetStabLimDet(mem, SUNTRUE);
    CVodeSetMaxNonlinIters(mem, 5);
    CVodeSetMaxErrTestFails(mem, 100);
    // The limit holds for each CVode call, that is, per output time and not for the whole run.
    CVodeSetMaxNumSteps(mem, 1000);
    CVodeSetUserData(mem, const_cast<Problem*>(&p));
    double t = 0.0;
    // Negative codes are failures, positive ones warnings. A failure marks the benchmark as
    // skipped without leaving the iteration, so the releases below still run.
    for (double tout : p.outputs)
      if (CVode(mem, tout, y, &t, CV_NORMAL) < 0) state.SkipWithError("CVODE failed");
    // The count covers all output times since CVodeInit and has to be read before the integrator
    // is freed.
    CVodeGetNumSteps(mem, &steps);
    benchmark::DoNotOptimize(N_VGetArrayPointer(y));
    CVodeFree(&mem);
    SUNLinSolFree(ls);
    SUNMatDestroy(a);
    N_VDestroy(atol);
    N_VDestroy(y);
    SUNContext_Free(&ctx);
  }
  state.counters["steps"] = static_cast<double>(steps);
}

void ida_adapter(benchmark::State& state) {
  const Problem p = dae_problem(static_cast<int>(state.range(0)));
  const bool sparse = state.range(1) != 0;
  // IDA also needs y' at the start; it is computed once, outside the timing.
  const std::vector<double> yp0 = sundials_problems::initial_yp(p);
  std::uint64_t steps = 0;
  for (auto _ : state) {
    auto ida =
        sun::Ida::create(p.y0, yp0, p.atol, 0, 0.0, p.rtol, sundials_problems::dae_residual,
                         nullptr, sparse ? sun::IdaLinearSolver::klu : sun::IdaLinearSolver::dense,
                         nnz_of(p), sparse ? dae_jac_of(p) : nullptr, {});
    if (!ida) return state.SkipWithError(ida.error().message.c_str());
    ida->set_user_data(const_cast<Problem*>(&p));
    // The id vector marks which components are differential and which algebraic; a problem without
    // one skips the call.
    if (!p.id.empty()) ida->set_id(p.id, false);
    double t = 0.0;
    for (double tout : p.outputs)
      if (ida->step(tout, false, t).code == sun::StepCode::failure)
        return state.SkipWithError("IDA failed");
    steps = ida->counters().steps;
    benchmark::DoNotOptimize(ida->y().data());
  }
  state.counters["steps"] = static_cast<double>(steps);
}

void ida_direct(benchmark::State& state) {
  const Problem p = dae_problem(static_cast<int>(state.range(0)));
  const bool sparse = state.range(1) != 0;
  const std::vector<double> yp0 = sundials_problems::initial_yp(p);
  long steps = 0;
  for (auto _ : state) {
    SUNContext ctx = nullptr;
    SUNContext_Create(nullptr, &ctx);
    N_Vector yy = N_VNew_Serial(p.n, ctx), yp = N_VNew_Serial(p.n, ctx),
             atol = N_VNew_Serial(p.n, ctx);
    for (int i = 0; i < p.n; ++i)
      NV_Ith_S(yy, i) = p.y0[i], NV_Ith_S(yp, i) = yp0[i], NV_Ith_S(atol, i) = p.atol[i];
    SUNMatrix a =
        sparse ? SUNSparseMatrix(p.n, p.n, nnz_of(p), CSC_MAT, ctx) : SUNDenseMatrix(p.n, p.n, ctx);
    SUNLinearSolver ls = sparse ? SUNLinSol_KLU(yy, a, ctx) : SUNLinSol_Dense(yy, a, ctx);
    void* mem = IDACreate(ctx);
    // IDA starts from the pair (y, y'), so both vectors must be filled before this call.
    IDAInit(mem, sundials_problems::dae_residual, 0.0, yy, yp);
    IDASVtolerances(mem, p.rtol, atol);
    IDASetLinearSolver(mem, ls, a);
    IDASetJacFn(mem, sparse ? dae_jac_of(p) : nullptr);
    IDASetUserData(mem, const_cast<Problem*>(&p));
    if (!p.id.empty()) {
      N_Vector id = N_VClone(yy);
      for (int i = 0; i < p.n; ++i) NV_Ith_S(id, i) = p.id[i];
      IDASetId(mem, id);
      // IDASetId copies the values, so the vector can go at once.
      N_VDestroy(id);
    }
    double t = 0.0;
    for (double tout : p.outputs)
      if (IDASolve(mem, tout, &t, yy, yp, IDA_NORMAL) < 0) state.SkipWithError("IDA failed");
    IDAGetNumSteps(mem, &steps);
    benchmark::DoNotOptimize(N_VGetArrayPointer(yy));
    // The integrator refers to the solver, matrix and vectors, so it is released before them.
    IDAFree(&mem);
    SUNLinSolFree(ls);
    SUNMatDestroy(a);
    N_VDestroy(atol);
    N_VDestroy(yp);
    N_VDestroy(yy);
    SUNContext_Free(&ctx);
  }
  state.counters["steps"] = static_cast<double>(steps);
}

// Arguments: problem (0 Robertson, 1 heat with 1000 cells), linear solver (0 dense, 1 KLU).
void problems(benchmark::internal::Benchmark* b) {
  // Gives the four combinations of problem and solver, with names such as
  // cvode_adapter/heat:1/klu:0.
  b->ArgNames({"heat", "klu"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

// All four functions share one argument list, so each adapter row has a direct row to compare
// with.
BENCHMARK(cvode_adapter)->Apply(problems);
BENCHMARK(cvode_direct)->Apply(problems);
BENCHMARK(ida_adapter)->Apply(problems);
BENCHMARK(ida_direct)->Apply(problems);
