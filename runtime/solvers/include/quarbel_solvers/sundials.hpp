// Owning adapters over the SUNDIALS integrators CVODE (ordinary differential equations) and
// IDA (differential-algebraic equations, with forward sensitivities).
//
// Each adapter creates its own SUNDIALS context (with the runtime's error handler), its serial
// vectors, its matrix and linear solver, configures the integrator with fixed limits and the
// caller's settings, and frees everything when it is destroyed. The caller supplies the model
// callbacks in the form SUNDIALS expects (right-hand side or residual, root functions,
// Jacobian) and their user data (`set_user_data`). An adapter is used on one thread; it is
// movable (the SUNDIALS objects and every address handed to SUNDIALS stay where they are),
// not copyable; a moved-from adapter may only be destroyed or assigned to. Adapters on
// different threads share nothing.
//
// Errors detected inside SUNDIALS reach `err_handler`, which logs them on LOG_SOLVER. The
// adapters themselves log nothing except where noted (`Ida::calc_ic_at`); failed set-up calls
// come back as errors naming the call and its SUNDIALS return code.
#pragma once

#include <cvode/cvode.h>
#include <cvode/cvode_ls.h>
#include <idas/idas.h>
#include <idas/idas_ls.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sundials/sundials_matrix.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <quarbel/result.hpp>
#include <span>
#include <type_traits>

namespace quarbel_solvers::sundials {

// Integrator counts: steps, right-hand-side (CVODE) or residual (IDA) evaluations, Jacobian
// evaluations, error-test failures, nonlinear convergence failures.
struct SundialsCounts {
  std::uint64_t steps = 0;
  std::uint64_t evals = 0;
  std::uint64_t jac_evals = 0;
  std::uint64_t error_test_fails = 0;
  std::uint64_t conv_fails = 0;

  bool operator==(const SundialsCounts&) const = default;
};

enum class StepCode : std::uint8_t {
  reached = 0,   // returned normally: reached tout, or stopped at the stop time
  one_step = 1,  // one-step mode: one internal step taken, the reached time is below tout
  root = 2,      // a root was found; `roots()` holds the root flags
  failure = 3,   // the integrator failed; `flag` holds its return code
};

struct StepOutcome {
  StepCode code = StepCode::reached;
  std::optional<int> flag;  // the SUNDIALS return code, for `failure`
};

// Optional IDA settings; `Ida::apply` sets the present ones.
struct IdaLimits {
  std::optional<double> nonlin_conv_coef;
  std::optional<double> init_step;
  std::optional<std::int32_t> max_order;
  std::optional<std::int32_t> max_err_test_fails;
  std::optional<std::int32_t> max_nonlin_iters;
  std::optional<std::int32_t> max_conv_fails;
};

// Linear solver of `Ida` (the codes of the `-idaLS` flag).
enum class IdaLinearSolver : std::uint8_t {
  dense = 0,  // dense matrix, dense direct solver
  klu = 1,    // sparse CSC matrix, KLU
  spgmr = 2,  // matrix-free Krylov solvers, no preconditioning, Krylov dimension n
  spbcgs = 3,
  sptfqmr = 4,
};

// ---------------------------------------------------------------------------------------------
// Context and error handler

struct ContextDeleter {
  void operator()(SUNContext context) const;
};
using Context = std::unique_ptr<std::remove_pointer_t<SUNContext>, ContextDeleter>;

// Creates a SUNDIALS context without a communicator, with the logger's error, warning, info and
// debug file names set to the empty text (SUNDIALS writes no log files of its own). Every
// adapter creates its own. None when SUNDIALS cannot create it.
std::optional<Context> sun_context();

// The runtime's SUNDIALS error handler. When LOG_SOLVER is active, writes as info messages on
// that stream: "#### SUNDIALS error message #####" (opening a block), then
// " -> error code {}\n -> function {}\n -> at {}:{}" (code, function, file, line), then
// " Message: {}", then closes the block. Texts that are not valid UTF-8 are printed with
// replacement characters; null texts and an absent line print as empty. Does nothing while
// LOG_SOLVER is inactive; never fails. `user_data` and `context` are not used.
void err_handler(std::optional<int> line, const char* function, const char* file,
                 const char* message, int error_code, void* user_data, SUNContext context) noexcept;

// ---------------------------------------------------------------------------------------------
// CVODE

class Cvode {
 public:
  // Creates and configures CVODE for n = y0.size() states (abstol must have n entries):
  // BDF when `bdf`, else Adams; Newton iteration when `newton`, else the fixed-point solver with
  // n acceleration vectors; with a Jacobian callback a sparse n x n CSC matrix of `nnz` nonzeros
  // and KLU, else a dense matrix and the dense solver (CVODE's difference quotients).
  // `roots` may be null (no root functions). Settings: no maximum step, the initial step of the
  // thread's -initialStepSize (else CVODE's choice), the maximum order of -maxIntegrationOrder
  // (else 5 with BDF, 12 with Adams), 10 convergence failures, stability limit detection with
  // BDF only, 5 nonlinear iterations, 100 error-test failures, 1000 steps per call.
  // Fails when any SUNDIALS object cannot be created or any set-up call fails; everything
  // created so far is freed.
  static quarbel::Result<Cvode> create(std::span<const double> y0, std::span<const double> abstol,
                                       int nroots, double t0, double reltol, CVRhsFn rhs,
                                       CVRootFn roots, bool bdf, bool newton, std::int64_t nnz,
                                       CVLsJacFn jacobian);

  // Integrates towards tout, in one-step mode when `one_step`. With `set_stop` the stop time is
  // first set to tout. Writes the reached time into `treached`.
  StepOutcome step_internal(double tout, bool set_stop, bool one_step, double& treached);

  // Sets the stop time when t is finite, else clears it.
  quarbel::Status set_stop_time(double t);
  quarbel::Status set_init_step(double h);
  quarbel::Status set_user_data(void* data);

  std::span<const double> y() const;
  // The state; write the new state here before `reinit`.
  std::span<double> y_mut();
  // The first nroots root flags of the last root return.
  std::span<const int> roots() const;

  // Adds the current counts to the totals, then CVodeReInit(t0, y).
  quarbel::Status reinit(double t0);
  // Counts since the last reinitialisation plus the totals of earlier runs. Until the new run
  // has evaluated the right-hand side its counts are 0 (CVODE resets its linear solver's
  // Jacobian count only when it next sets the solver up; that count is not added twice, also
  // when the next step fails before the set-up).
  SundialsCounts counters() const;

  // The CVODE memory, for the accessors below and direct queries; owned by the adapter.
  void* memory() const;
  std::int64_t n() const;

 private:
  struct Parts;
  explicit Cvode(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;

 public:
  Cvode(Cvode&&) noexcept;
  Cvode& operator=(Cvode&&) noexcept;
  ~Cvode();
};

// ---------------------------------------------------------------------------------------------
// IDA

class Ida {
 public:
  // Creates and configures IDA for n = y0.size() states; yp0 and abstol must have n entries.
  // The matrix and linear solver follow `kind` (Krylov kinds have no matrix). `roots` and
  // `jacobian` may be null. Ends with `apply(limits)`. Fails, with everything freed, when any
  // SUNDIALS object cannot be created or any set-up call fails.
  static quarbel::Result<Ida> create(std::span<const double> y0, std::span<const double> yp0,
                                     std::span<const double> abstol, int nroots, double t0,
                                     double reltol, IDAResFn residual, IDARootFn roots,
                                     IdaLinearSolver kind, std::int64_t nnz, IDALsJacFn jacobian,
                                     const IdaLimits& limits);

  // Sets, for each present field in this order, the maximum order, error-test failures,
  // nonlinear iterations, convergence failures, nonlinear convergence coefficient and initial
  // step; stops at the first failure.
  quarbel::Status apply(const IdaLimits& limits);

  // IDASolve towards tout (one-step mode when `one_step`), into y and yp; writes the reached
  // time into `treached`. Never sets a stop time itself.
  StepOutcome step(double tout, bool one_step, double& treached);

  // Consistent initial conditions near t (algebraic components and derivatives of the
  // differential ones; needs `set_id`). Corrects a vanishing initial step to the machine
  // epsilon, limits the calculation to 20 n steps, Jacobians and iterations, and retries once
  // without line search with tout1 = t + h. Logs its progress as info on LOG_SOLVER. On success
  // y and yp hold the consistent values. The initial step is set back to 0 (IDA chooses) in
  // every case.
  quarbel::Status calc_ic_at(double t, double h);

  // Forward sensitivities with respect to the given parameters (simultaneous corrector,
  // difference-quotient sensitivity residuals with forward differences, estimated tolerances).
  // The adapter keeps its own copy of the values and hands its address to IDA: the residual
  // must read the parameters from `sens_parameters()`, whose values IDA perturbs. Replaces
  // earlier sensitivities (IDA's sensitivity memory included); after a failure no sensitivities
  // are computed.
  quarbel::Status init_sensitivities(std::span<const double> parameters);
  // The parameter copy handed to IDA (empty without sensitivities).
  std::span<double> sens_parameters();
  // Copies the sensitivities at the current time into out (sensitivity i at [i n, (i+1) n)).
  // Fails without sensitivities, with out shorter than ns n, or when IDAGetSens fails; out is
  // then unchanged.
  quarbel::Status sens_values(std::span<double> out);

  // Marks the differential (1.0) and algebraic (0.0) components (n values); with
  // `suppress_algebraic` the algebraic components are left out of the error test.
  quarbel::Status set_id(std::span<const double> id, bool suppress_algebraic);
  // Sets the user data and installs the creation's Jacobian callback again, so that it gets the
  // new data.
  quarbel::Status set_user_data(void* data);
  // Sets the stop time when t is finite, else clears it.
  quarbel::Status set_stop_time(double t);

  std::span<const double> y() const;
  std::span<double> y_mut();
  std::span<const double> yp() const;
  std::span<double> yp_mut();
  std::span<const int> roots() const;

  // Adds the current counts to the totals, then IDAReInit(t0, y, yp); with sensitivities also
  // zeroes them and reinitialises them (IDASensReInit).
  quarbel::Status reinit(double t0);
  // As `Cvode::counters`, with residual evaluations (IDA too resets its Jacobian count only when
  // IDASolve or IDACalcIC next sets the linear solver up).
  SundialsCounts counters() const;

  void* memory() const;
  std::int64_t n() const;

 private:
  struct Parts;
  explicit Ida(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;

 public:
  Ida(Ida&&) noexcept;
  Ida& operator=(Ida&&) noexcept;
  ~Ida();
};

// ---------------------------------------------------------------------------------------------
// Accessors for the driver's callbacks

// Data array of a dense matrix (column-major, leading dimension = rows).
double* dense_data(SUNMatrix matrix);

struct SparseArrays {
  double* data;
  sunindextype* index_pointers;
  sunindextype* index_values;
};
// The data, index-pointer and index-value arrays of a sparse matrix.
SparseArrays sparse_arrays(SUNMatrix matrix);

// Data array of a serial vector.
double* nv_data(N_Vector vector);

// Current step size of a CVODE or IDA memory (0 when the query fails).
double cvode_current_step(void* cvode_mem);
double ida_current_step(void* ida_mem);

struct StepsAndSolveFails {
  long steps;
  long solve_fails;
};
// Steps taken and failed step solves of a CVODE memory.
StepsAndSolveFails cvode_steps_and_solve_fails(void* cvode_mem);

}  // namespace quarbel_solvers::sundials
