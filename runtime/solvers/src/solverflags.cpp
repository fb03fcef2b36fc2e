#include "quarbel_solvers/solverflags.hpp"

namespace quarbel_solvers::solverflags {

namespace {

// True when MAX_DENSITY > nnz / n^2 or n > MIN_SIZE. The square is formed in floating point so
// that it cannot overflow; n = 0 gives NaN, which is no density.
bool sparse_by(double max_density, std::int32_t min_size, std::uint32_t n, std::uint32_t nnz) {
  const double square = static_cast<double>(n) * static_cast<double>(n);
  return max_density > static_cast<double>(nnz) / square ||
         static_cast<std::int64_t>(n) > static_cast<std::int64_t>(min_size);
}

}  // namespace

std::uint32_t nls() {
  return NLS >= 7 ? 0 : NLS;
}

bool nlss_given() {
  return NLSS_GIVEN != 0;
}

bool no_scaling() {
  return NO_SCALING.load(std::memory_order_relaxed) != 0;
}

void set_no_scaling() {
  NO_SCALING.store(1, std::memory_order_relaxed);
}

SvdParams svd_params() {
  return {SVD_SIGMA, SVD_COUNT, SVD_TOL};
}

double newton_ftol() {
  return NEWTON_FTOL;
}

double newton_xtol() {
  return NEWTON_XTOL;
}

std::optional<bool> lss_override(std::uint32_t n, std::uint32_t nnz) {
  if (LSS_GIVEN == 0) {
    return std::nullopt;
  }
  return sparse_by(LSS_MAX_DENSITY, LSS_MIN_SIZE, n, nnz);
}

bool nls_use_sparse(std::uint32_t n, std::uint32_t nnz) {
  return sparse_by(NLSS_MAX_DENSITY, NLSS_MIN_SIZE, n, nnz);
}

std::optional<std::int64_t> stop_at_system() {
  if (STOP_AT_SYSTEM < 0) {
    return std::nullopt;
  }
  return STOP_AT_SYSTEM;
}

double max_step_factor() {
  return MAX_STEP_FACTOR;
}

std::uint32_t newton_strategy() {
  return NEWTON_STRATEGY >= 1 && NEWTON_STRATEGY <= 5 ? NEWTON_STRATEGY : 2;
}

std::uint32_t init_lambda_steps() {
  return INIT_LAMBDA_STEPS;
}

SparseThresholds sparse_thresholds() {
  return {LSS_MAX_DENSITY, NLSS_MAX_DENSITY, LSS_MIN_SIZE,
          NLSS_MIN_SIZE,   LSS_GIVEN != 0,   NLSS_GIVEN != 0};
}

JacTestTolerances jac_test_tolerances() {
  return {JAC_TEST_ATOL, JAC_TEST_RTOL};
}

bool homotopy_on_first_try() {
  return HOMOTOPY_ON_FIRST_TRY != 2;
}

}  // namespace quarbel_solvers::solverflags
