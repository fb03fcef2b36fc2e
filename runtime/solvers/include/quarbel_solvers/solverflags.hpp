// Tuning settings of the linear and nonlinear solvers.
//
// Process-wide statics with fixed values: they are not derived from the simulation flags (the
// flag record has fields of similar names, such as newtonFTol or lssMinSize, but nothing copies
// them here). Only NO_SCALING changes, to 1, when the nonlinear-system set-up drops a sparsity
// pattern that is not regular; nothing resets it. The model-data layer and the nonlinear solver
// read the statics directly; the getters below give the derived readings.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace quarbel_solvers::solverflags {

// Homotopy parameters, each at the default of the simulation flag of the same name.
struct HomotopyParams {
  double homAdaptBend = 0.5;
  double homHEps = 1e-5;
  double homTauDecFac = 10.0;
  double homTauDecFacPredictor = 2.0;
  double homTauIncFac = 2.0;
  double homTauIncThreshold = 10.0;
  double homTauMax = 10.0;
  double homTauMin = 1e-4;
  double homTauStart = 0.2;
  std::uint32_t homMaxLambdaSteps = 0;  // 0: the nonlinear solver uses 100 times the size
  std::uint32_t homMaxNewtonSteps = 20;
  std::uint32_t homMaxTries = 10;
  // The nonlinear solver's adaptive homotopy runs start in direction -1 instead of +1.
  bool homNegStartDir = false;
};

// Nonlinear solver method, codes as the nls field of the flag record (0 = not chosen).
inline std::uint32_t NLS = 0;
inline HomotopyParams HOM{};
// 2 means off; any other value means on.
inline std::uint32_t HOMOTOPY_ON_FIRST_TRY = 0;
// Lambda steps of the homotopy initialisation.
inline std::uint32_t INIT_LAMBDA_STEPS = 3;
// Whether a choice between sparse and dense linear solving was made (used as bool).
inline std::int32_t LSS_GIVEN = 0;
// Linear systems below this density are solved sparse.
inline double LSS_MAX_DENSITY = 0.2;
// Linear systems above this size are solved sparse.
inline std::int32_t LSS_MIN_SIZE = 1000;
// Whether a choice between sparse and dense nonlinear solving was made (used as bool).
inline std::int32_t NLSS_GIVEN = 0;
inline double NLSS_MAX_DENSITY = 0.1;
inline std::int32_t NLSS_MIN_SIZE = 1000;
// Switches off the scaling of variables and residuals in the nonlinear solver (used as bool).
// Written once during an instance's set-up, possibly while other instances run: atomic.
inline std::atomic<std::int32_t> NO_SCALING{0};
// Index of a system at which to stop; negative means none.
inline std::int64_t STOP_AT_SYSTEM = -1;
inline double MAX_STEP_FACTOR = 1e12;
// Newton damping strategy 1 to 5; other values mean strategy 2.
inline std::uint32_t NEWTON_STRATEGY = 0;
inline double NEWTON_FTOL = 1e-12;
inline double NEWTON_XTOL = 1e-12;
// 100 times the double-precision machine epsilon.
inline double JAC_TEST_ATOL = 2.220446049250313e-14;
inline double JAC_TEST_RTOL = 1e-4;
inline std::uint32_t SVD_COUNT = 0;
inline double SVD_SIGMA = 1e-8;
inline double SVD_TOL = 1e-8;

struct SvdParams {
  double sigma;
  std::uint32_t count;
  double tol;
};

struct SparseThresholds {
  double linear_max_density;
  double nonlinear_max_density;
  std::int32_t linear_min_size;
  std::int32_t nonlinear_min_size;
  bool linear_given;
  bool nonlinear_given;
};

struct JacTestTolerances {
  double atol;
  double rtol;
};

// NLS; a value not below 7 reads as 0.
std::uint32_t nls();
bool nlss_given();
bool no_scaling();
// Sets NO_SCALING to 1.
void set_no_scaling();
SvdParams svd_params();
double newton_ftol();
double newton_xtol();
// Absent unless LSS_GIVEN; else true (sparse) when LSS_MAX_DENSITY > nnz / n^2 or
// n > LSS_MIN_SIZE, false (dense) otherwise. n = 0 gives dense (0/0 is no density).
std::optional<bool> lss_override(std::uint32_t n, std::uint32_t nnz);
// NLSS_MAX_DENSITY > nnz / n^2 or n > NLSS_MIN_SIZE; NLSS_GIVEN is not consulted.
bool nls_use_sparse(std::uint32_t n, std::uint32_t nnz);
// STOP_AT_SYSTEM when it is 0 or more, else absent.
std::optional<std::int64_t> stop_at_system();
double max_step_factor();
// NEWTON_STRATEGY when it lies in 1..5, else 2.
std::uint32_t newton_strategy();
std::uint32_t init_lambda_steps();
SparseThresholds sparse_thresholds();
JacTestTolerances jac_test_tolerances();
// HOMOTOPY_ON_FIRST_TRY != 2.
bool homotopy_on_first_try();

}  // namespace quarbel_solvers::solverflags
