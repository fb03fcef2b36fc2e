// The KINSOL solver per solve of the 2-D Bratu problem on a 50 x 50 grid (n = 2,500), with KLU
// and an analytic Jacobian (method 4) and with the dense linear solver and KINSOL's difference
// Jacobian (method 1), next to KINSOL called directly with the same settings and the scalings
// the solver computed. The counters give the residual and Jacobian evaluations of each solve;
// those of the solver's scalings come on top of KINSOL's.

#include <benchmark/benchmark.h>

#include <kinsol/kinsol.h>
#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "classic_equation_solvers/classic_records.h"
#include "classic_equation_solvers/kinsolSolver.h"
#include "classic_runtime/solver_services.h"

namespace {

constexpr int kM = 50;
constexpr int kN = kM * kM;
constexpr double kLambda = 6.0;

// F_ij = 4 u_ij - (neighbours) - h^2 lambda exp(u_ij), zero outside the grid.
void bratu(const double* u, double* f) {
  const double h2 = 1.0 / double((kM + 1) * (kM + 1));
  for (int j = 0; j < kM; ++j)
    for (int i = 0; i < kM; ++i) {
      const int k = j * kM + i;
      double s = 4.0 * u[k];
      if (i > 0) s -= u[k - 1];
      if (i + 1 < kM) s -= u[k + 1];
      if (j > 0) s -= u[k - kM];
      if (j + 1 < kM) s -= u[k + kM];
      f[k] = s - h2 * kLambda * std::exp(u[k]);
    }
}

// The five-point pattern (compressed columns, rows ascending) and a distance-2 colouring.
struct Grid {
  std::vector<uint32_t> starts, rows, colours;
  int colour_count = 0;
  Grid() {
    starts.push_back(0);
    for (int c = 0; c < kN; ++c) {
      const int i = c % kM, j = c / kM;
      if (j > 0) rows.push_back(uint32_t(c - kM));
      if (i > 0) rows.push_back(uint32_t(c - 1));
      rows.push_back(uint32_t(c));
      if (i + 1 < kM) rows.push_back(uint32_t(c + 1));
      if (j + 1 < kM) rows.push_back(uint32_t(c + kM));
      starts.push_back(uint32_t(rows.size()));
      // Columns closer than three grid steps share a row: (i + 3 j) mod 5 separates them.
      colours.push_back(uint32_t((i + 3 * j) % 5 + 1));
    }
    colour_count = 5;
  }
  double value(int row, int column, const double* u) const {
    const double h2 = 1.0 / double((kM + 1) * (kM + 1));
    return row == column ? 4.0 - h2 * kLambda * std::exp(u[column]) : -1.0;
  }
};

const Grid& grid() {
  static const Grid g;
  return g;
}

// The model: the last residual evaluation's values, which the analytic Jacobian reads.
struct Model {
  std::vector<double> values = std::vector<double>(kN, 0.0);
  long residuals = 0;
  long jacobians = 0;
};

Model& model() {
  static Model m;
  return m;
}

void residual_entry(void*, const double* x, double* f, const int*) {
  Model& m = model();
  ++m.residuals;
  std::copy(x, x + kN, m.values.begin());
  bratu(x, f);
}

int column_entry(SIM_DATA*, THREAD_DATA*, JACOBIAN_DATA* jac, JACOBIAN_DATA*) {
  const Grid& g = grid();
  const double* u = model().values.data();
  for (int c = 0; c < kN; ++c) {
    if (jac->forwardSeeds[c] == 0.0) continue;
    for (uint32_t p = g.starts[c]; p < g.starts[c + 1]; ++p)
      jac->forwardResults[g.rows[p]] = g.value(int(g.rows[p]), c, u);
  }
  return 0;
}

// The classic instance with one Bratu system.
struct Instance {
  SIM_SLOT slot{};
  SIM_SLOT* slots[3] = {&slot, &slot, &slot};
  MODEL_DATA modelData{};
  SIM_STATE state{};
  SIM_DATA data{};
  THREAD_DATA td{};
  NONLINEAR_SYSTEM_DATA system{};
  JACOBIAN_DATA jacobian{};
  SPARSE_PATTERN_DATA pattern{};
  std::vector<double> nlsx = std::vector<double>(kN), old = std::vector<double>(kN),
                      start = std::vector<double>(kN, 0.0), nominal = std::vector<double>(kN, 1.0),
                      sign = std::vector<double>(kN, 1.0), seeds = std::vector<double>(kN),
                      results = std::vector<double>(kN);
  KINSOL_SOLVER_DATA* kinsol = nullptr;

  explicit Instance(int method) {
    Grid& g = const_cast<Grid&>(grid());
    data.slots = slots;
    data.model = &modelData;
    data.state = &state;
    td.simData = &data;
    pattern.nonZeroCount = uint32_t(g.rows.size());
    pattern.columnStarts = g.starts.data();
    pattern.rowIndices = g.rows.data();
    pattern.columnColors = g.colours.data();
    pattern.colorCount = g.colour_count;
    pattern.columnCount = kN;
    jacobian.columnCount = kN;
    jacobian.rowCount = kN;
    jacobian.forwardPattern = &pattern;
    jacobian.forwardSeeds = seeds.data();
    jacobian.forwardResults = results.data();
    jacobian.forwardColumnFunction = column_entry;
    state.jacobians = &jacobian;
    state.nonlinearSystems = &system;
    system.varCount = kN;
    system.equationId = 1;
    system.scaleNominals = nominal.data();
    system.scaleSigns = sign.data();
    system.currentValues = nlsx.data();
    system.spareValuesFirst = old.data();
    system.spareValuesSecond = start.data();
    system.residualCallback = reinterpret_cast<qbx_generic_fn>(&residual_entry);
    system.analyticJacobianIndex = method == NLS_LS_KLU ? 0 : -1;
    system.jacobianPattern = &pattern;
    system.linearSolverSelector = method;
    kinsol = nlsKinsolAllocate(kN, initNlsUserData(&data, &td, 0), 0, 1);
    system.solverScratch = kinsol;
  }
  ~Instance() { nlsKinsolFree(kinsol); }
};

void report(benchmark::State& state, long residuals, long jacobians) {
  state.counters["residuals"] = double(residuals) / double(state.iterations());
  state.counters["jacobians"] = double(jacobians) / double(state.iterations());
}

void BM_KinsolSolver(benchmark::State& state) {
  const int method = int(state.range(0));
  Instance inst(method);
  model() = Model{};
  int solved = 1;
  for (auto _ : state) {
    inst.kinsol->common.solved = 0;  // every solve builds its scalings' Jacobian
    solved &= nlsKinsolSolve(&inst.data, &inst.td, &inst.system) == 1;
  }
  if (!solved) state.SkipWithError("not solved");
  report(state, model().residuals, long(NLS_JACOBIAN_EVALUATIONS(&inst.system)));
}
BENCHMARK(BM_KinsolSolver)->Arg(NLS_LS_KLU)->Arg(NLS_LS_DEFAULT)->Unit(benchmark::kMillisecond);

struct Direct {
  long residuals = 0;
  long jacobians = 0;
  std::vector<double> values = std::vector<double>(kN, 0.0);
};

int direct_residual(N_Vector x, N_Vector f, void* user) {
  auto* d = static_cast<Direct*>(user);
  ++d->residuals;
  std::copy(N_VGetArrayPointer(x), N_VGetArrayPointer(x) + kN, d->values.begin());
  bratu(N_VGetArrayPointer(x), N_VGetArrayPointer(f));
  return 0;
}

int direct_jacobian(N_Vector, N_Vector, SUNMatrix J, void* user, N_Vector, N_Vector) {
  auto* d = static_cast<Direct*>(user);
  ++d->jacobians;
  const Grid& g = grid();
  for (int c = 0; c <= kN; ++c) SM_INDEXPTRS_S(J)[c] = g.starts[c];
  for (int c = 0; c < kN; ++c)
    for (uint32_t p = g.starts[c]; p < g.starts[c + 1]; ++p) {
      SM_INDEXVALS_S(J)[p] = g.rows[p];
      SM_DATA_S(J)[p] = g.value(int(g.rows[p]), c, d->values.data());
    }
  return 0;
}

void BM_KinsolDirect(benchmark::State& state) {
  const int method = int(state.range(0));
  // The solver's scalings and maximum step for the same start.
  std::vector<double> xs(kN), fs(kN);
  double mxnewtstep = 0.0;
  {
    Instance inst(method);
    nlsKinsolSolve(&inst.data, &inst.td, &inst.system);
    std::copy(N_VGetArrayPointer(inst.kinsol->common.xScale),
              N_VGetArrayPointer(inst.kinsol->common.xScale) + kN, xs.begin());
    std::copy(N_VGetArrayPointer(inst.kinsol->common.fScale),
              N_VGetArrayPointer(inst.kinsol->common.fScale) + kN, fs.begin());
    mxnewtstep = inst.kinsol->common.mxnewtstep;
  }
  SUNContext ctx = nullptr;
  SUNContext_Create(nullptr, &ctx);
  Direct direct;
  N_Vector x = N_VNew_Serial(kN, ctx), y = N_VNew_Serial(kN, ctx);
  N_Vector xsv = N_VMake_Serial(kN, xs.data(), ctx), fsv = N_VMake_Serial(kN, fs.data(), ctx);
  const Grid& g = grid();
  SUNMatrix J = method == NLS_LS_KLU ? SUNSparseMatrix(kN, kN, g.rows.size(), CSC_MAT, ctx)
                                     : SUNDenseMatrix(kN, kN, ctx);
  SUNLinearSolver ls = method == NLS_LS_KLU ? SUNLinSol_KLU(y, J, ctx) : SUNLinSol_Dense(y, J, ctx);
  void* mem = KINCreate(ctx);
  KINSetUserData(mem, &direct);
  KINInit(mem, direct_residual, x);
  KINSetLinearSolver(mem, ls, J);
  if (method == NLS_LS_KLU) KINSetJacFn(mem, direct_jacobian);
  KINSetFuncNormTol(mem, 1e-12);
  KINSetScaledStepTol(mem, 1e-12);
  KINSetNumMaxIters(mem, 100 * kN);
  KINSetMaxNewtonStep(mem, mxnewtstep);
  int solved = 1;
  for (auto _ : state) {
    N_VConst(0.0, x);
    std::fill(direct.values.begin(), direct.values.end(), 0.0);
    const int r = KINSol(mem, x, KIN_LINESEARCH, xsv, fsv);
    solved &= r == KIN_SUCCESS || r == KIN_INITIAL_GUESS_OK;
  }
  if (!solved) state.SkipWithError("not solved");
  report(state, direct.residuals, direct.jacobians);
  KINFree(&mem);
  SUNLinSolFree(ls);
  SUNMatDestroy(J);
  N_VDestroy(x);
  N_VDestroy(y);
  N_VDestroy(xsv);
  N_VDestroy(fsv);
  SUNContext_Free(&ctx);
}
BENCHMARK(BM_KinsolDirect)->Arg(NLS_LS_KLU)->Arg(NLS_LS_DEFAULT)->Unit(benchmark::kMillisecond);

}  // namespace
