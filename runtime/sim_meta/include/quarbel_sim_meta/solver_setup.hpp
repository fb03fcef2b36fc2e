// What the driver hands its integrators: the set-ups of CVODE and IDA, the DASKR settings, and
// the compressed-column pattern of the sparse linear solvers' iteration matrix built from a
// Jacobian description. The set-ups read the calling thread's simulation flags and the
// environment variable QBX_WASM_NO_ANALYTIC_JAC (set to any valid text: the model's analytic
// ODE Jacobian is not used).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_sim_meta/dae_mode.hpp"
#include "quarbel_sim_meta/sim_meta.hpp"

namespace quarbel_sim_meta::driver {

// A compressed-column pattern of a square matrix of n columns (n: the description's column
// count), with 64-bit indices as the SUNDIALS build uses.
struct IdaPattern {
  std::vector<std::int64_t> col_ptrs;  // n + 1 entries: 0, ..., nnz
  std::vector<std::int64_t> row_vals;  // rows of each column, ascending, no repeats
  // With the diagonal added: per column j the position of row j in row_vals; else empty.
  std::vector<std::uint64_t> diag_pos;
  // Per column j, for the k-th row the description lists for j, its position in row_vals.
  std::vector<std::vector<std::uint64_t>> entry_pos;

  // The pattern of `jac`'s row lists, with the diagonal added when asked. Columns without a row
  // list are empty (or hold only their diagonal). Rows at or beyond n are left out of the
  // pattern; their entry positions are the all-ones value.
  static IdaPattern create(const JacAInfo& jac, bool add_diagonal);
};

// The entry position of a row that the pattern does not hold.
inline constexpr std::uint64_t NO_POSITION = ~std::uint64_t{0};

// Whether QBX_WASM_NO_ANALYTIC_JAC is set to a valid UTF-8 text (the empty text included).
bool no_analytic_jacobian();

// The CVODE set-up.
struct CvodeSetup {
  std::optional<JacAInfo> jac;  // the ODE Jacobian description, unless none or switched off
  // The iteration matrix's pattern (diagonal added); absent without jac or with method 255.
  std::optional<IdaPattern> pattern;
  bool bdf = true;     // CV_BDF, else CV_ADAMS
  bool newton = true;  // CV_ITER_NEWTON, else CV_ITER_FIXED_POINT
  // 0 coloredNumerical, 2 coloredSymbolical, 3 coloredSymbolicalAdjoint, 6 bicoloredSymbolical,
  // or 255: CVODE's own dense difference quotients with the dense linear solver.
  std::uint8_t jac_method = 255;

  // From -jacobian, -cvodeLinearMultistepMethod (BDF when not given) and
  // -cvodeNonlinearSolverIteration (when not given: Newton with BDF, fixed point with Adams).
  static CvodeSetup create(const SimMeta& meta);
};

// CVODE's method byte for the internal dense Jacobian.
inline constexpr std::uint8_t CVODE_INTERNAL_DENSE = 255;

// The IDA set-up.
struct IdaSetup {
  std::optional<double> nonlin_conv_coef;  // -idaNonLinConvCoef
  std::optional<double> init_step;         // -initialStepSize
  std::optional<std::int32_t> max_order;   // -maxIntegrationOrder
  std::optional<std::int32_t> max_err_test_fails;
  std::optional<std::int32_t> max_nonlin_iters;
  std::optional<std::int32_t> max_conv_fails;
  // With -idaSensitivity: the sensitivity parameters' offsets and a zero-filled value buffer of
  // the layout's sensitivity-value count; else empty.
  std::vector<std::int32_t> sens_params;
  std::vector<double> sens_values;
  std::optional<JacAInfo> jac;        // DAE mode: the DAE-mode Jacobian, else the ODE Jacobian
  std::optional<IdaPattern> pattern;  // KLU only; the diagonal added in ODE mode
  std::optional<DaeSolve> dae;        // DAE mode
  std::uint32_t sens_offset = 0;      // the layout's sensitivity results
  std::uint8_t linear_solver = 0;     // -idaLS: 0 dense, 1 klu, 2 spgmr, 3 spbcg, 4 sptfqmr
  std::uint8_t jac_method = 1;        // 0 to 6; 1: IDA's own difference quotients

  // Fails with IDA_NO_DAE_METADATA or IDA_KLU_NEEDS_PATTERN.
  static quarbel::Result<IdaSetup> create(const SimMeta& meta);
};

inline constexpr std::string_view IDA_NO_DAE_METADATA = "DAE-mode model without DAE metadata";
inline constexpr std::string_view IDA_KLU_NEEDS_PATTERN =
    "##IDA## Internal Numerical Jacobians require a sparse pattern for the jacobian but no "
    "sparse pattern is generated.";

// What the DASKR variant is built with: n states (NEQ), NRT zero crossings.
struct DaskrSettings {
  std::optional<JacAInfo> jac;      // the ODE Jacobian description, unless none or switched off
  std::uint8_t jac_method = 1;      // the Jacobian method, unmapped
  std::vector<std::int32_t> info;   // INFO, 20 words
  std::vector<double> rwork;        // LRW = n^2 + 9n + 3 NRT + 124 zeros
  std::vector<std::int32_t> iwork;  // LIW = n + 104 zeros
  std::vector<std::int32_t> jroot;  // max(NRT, 1) zeros

  // INFO(5) = 1 unless the method is internalNumerical; with states INFO(2) = INFO(3) = 1; then
  // the optional inputs of the flags (quarbel_solvers::dassl::limits). Fails with
  // DASKR_TOO_LARGE when a work length does not fit DASKR's 32-bit lengths.
  static quarbel::Result<DaskrSettings> create(const SimMeta& meta);
};

inline constexpr std::string_view DASKR_TOO_LARGE =
    "the model is too large for the DASKR work arrays";

// The CVODE configuration on LOG_SOLVER: the warning block when the multistep method and the
// nonlinear iteration are not the recommended pair, then the settings.
void log_cvode_configuration(bool root_finding, bool bdf, bool newton, std::uint8_t method,
                             double rtol);

}  // namespace quarbel_sim_meta::driver
