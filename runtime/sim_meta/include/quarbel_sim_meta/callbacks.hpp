// The integrator callbacks: what CVODE, IDA and the DASKR port call back into the model.
//
// Every callback reaches the model through the engine and model memory at the addresses of its
// callback context ResCtx. The SUNDIALS callbacks receive the context as their user data; the
// DASKR callbacks find it in the calling thread's RES_CTX, which the integrator core sets for
// the duration of one DASKR attempt. The callbacks never unwind into an integrator: a model
// error becomes a result code, and a fatal one leaves its text in the context's pending error,
// which the integrator core takes after the integrator returns.
//
// Results:
//   cvode_rhs, ida_res      0 success, 1 recoverable (the integrator retries with a smaller
//                           step), -1 fatal
//   cvode_root, ida_root    0, -1
//   cvode_jac, ida_jac      0, 1, -1
//   dassl_res               IRES unchanged, -1 recoverable, -2 fatal
//   dassl_rt                0, 1 fatal
//   dassl_jac               nothing; a fatal error waits in the pending error, and the next
//                           dassl_res answers IRES = -2
// Recoverable are: an assertion or runtime error of the model, a failed nonlinear system, an
// error stage taken inside the model, and for cvode_rhs a derivative that is not finite.
#pragma once

#include <nvector/nvector_serial.h>
#include <sundials/sundials_matrix.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_sim_meta/dae_mode.hpp"
#include "quarbel_sim_meta/engine.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_sim_meta/sim_meta.hpp"
#include "quarbel_sim_meta/solver_setup.hpp"
#include "quarbel_solvers/sundials.hpp"
#include "quarbel/tls.hpp"

namespace quarbel_sim_meta::driver {

// CVODE's initial point as its integrator variant keeps it: a right-hand side that fails at
// exactly this time and these states answers these derivatives.
struct CvodeInitialPoint {
  double t = 0.0;
  std::vector<double> y;
  std::vector<double> ydot;
};

// The context of one step attempt, handed to every callback. The integrator core fills it; the
// callbacks advance the counters, keep the pending error and the CVODE failure snapshots, and
// use the work vectors (each as long as the integrator's vector y) and the byte buffer.
struct ResCtx {
  // Work vectors: residual scratch, saved values, inverse increments, saved derivatives.
  std::vector<double> scratch, saved, inv_delta, saved_yp;
  std::vector<std::byte> bytes;

  SimEngine* engine = nullptr;
  // Time of the last failing CVODE right-hand side, and CVODE's step and step-solve failure
  // counts at that moment.
  double last_fail_time = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t fail_steps = 0;
  std::uint64_t fail_solve_fails = 0;

  std::uint64_t state_count = 0;
  std::uint64_t calls = 0;      // right-hand-side and residual evaluations
  std::uint64_t jacobians = 0;  // Jacobian evaluations
  std::uint32_t zc_count = 0;
  std::optional<std::string> pending_error;

  const JacAInfo* jac = nullptr;        // the Jacobian description in use
  const IdaPattern* pattern = nullptr;  // the sparse pattern of the iteration matrix
  const DaeSolve* dae = nullptr;        // DAE mode
  std::uint64_t columns = 0;
  double nominal_factor = 1.0;               // -jacobianNominalFactor, else 1.0
  double rtol = 0.0;                         // relative tolerance of the difference Jacobians
  std::span<const double> nominals;          // state nominals
  std::span<const std::string> state_names;  // for the Jacobian logs; empty: decimal indices
  const Layout* layout = nullptr;
  double last_row_time = std::numeric_limits<double>::quiet_NaN();
  void* integrator = nullptr;  // CVODE or IDA memory
  // Sensitivity parameters: their offsets and the values IDA perturbs (Ida::sens_parameters).
  std::span<const std::int32_t> sens_offsets;
  std::span<const double> sens_values;
  const CvodeInitialPoint* cvode_initial = nullptr;

  std::uint32_t time_addr = 0;
  std::uint32_t state_addr = 0;
  std::uint32_t deriv_addr = 0;
  std::uint32_t failed_nls_off = 0;  // offsets from the time address
  std::uint32_t zc_off = 0;
  std::uint32_t context_addr = 0;
  std::uint32_t error_stage_addr = 0;
  bool row_sink = false;
  // The Jacobian method: DASKR the full code, CVODE its byte (255 read as 1), IDA its flag.
  std::uint8_t jac_method = 1;
};

// The context of the DASKR attempt running on this thread; null outside one.
QUARBEL_TLS extern constinit thread_local ResCtx* RES_CTX;

// --- Shared routines (errors are the engine's texts)

// Failed-system word 0, t, the states from y (one block), functionODE, the derivatives into
// ydot.
quarbel::Status cvode_eval(ResCtx& ctx, std::span<const double> y, std::span<double> ydot,
                           double t);
// The zero crossings at (t, y, yp) into gout (yp may be empty), in the event context with
// assertions held.
quarbel::Status eval_roots(ResCtx& ctx, std::span<const double> y, std::span<const double> yp,
                           std::span<double> gout, double t);
// The states, and in DAE mode the derivatives and the algebraic variables, into model memory.
quarbel::Status ida_push_unknowns(ResCtx& ctx, std::span<const double> y,
                                  std::span<const double> yp);
// IDA's residual: DAE mode evaluateDAEResiduals, else f(t, y) - y'.
quarbel::Status ida_residual(ResCtx& ctx, std::span<const double> y, std::span<const double> yp,
                             std::span<double> res, double t);

// IDA's consistent initial values after an event at t (look-ahead dt on the retry); the error
// "##IDA## IDACalcIC failed" when none are found.
quarbel::Status dae_calc_ic(quarbel_solvers::sundials::Ida& ida, double t, double dt);

inline constexpr std::string_view IDA_CALC_IC_FAILED = "##IDA## IDACalcIC failed";
inline constexpr std::string_view ASSERT_STOPS_INTEGRATOR =
    "A Modelica assert prevents the integrator to continue. For more information use -lv "
    "LOG_SOLVER";

// --- SUNDIALS callbacks (user data: a ResCtx)

int cvode_rhs(double t, N_Vector y, N_Vector ydot, void* user_data);
int cvode_root(double t, N_Vector y, double* gout, void* user_data);
int cvode_jac(double t, N_Vector y, N_Vector fy, SUNMatrix J, void* user_data, N_Vector tmp1,
              N_Vector tmp2, N_Vector tmp3);
int ida_res(double t, N_Vector yy, N_Vector yp, N_Vector rr, void* user_data);
int ida_root(double t, N_Vector yy, N_Vector yp, double* gout, void* user_data);
int ida_jac(double t, double cj, N_Vector yy, N_Vector yp, N_Vector rr, SUNMatrix J,
            void* user_data, N_Vector tmp1, N_Vector tmp2, N_Vector tmp3);

// --- DASKR callbacks (context: RES_CTX), in the port's calling convention

void dassl_res(const double* t, const double* y, const double* yprime, const double* cj,
               double* delta, std::int32_t* ires, double* rpar, std::int32_t* ipar);
std::int32_t dassl_rt(const std::int32_t* neq, const double* t, const double* y, const double* yp,
                      const std::int32_t* nrt, double* rval, double* rpar, std::int32_t* ipar);
void dassl_jac(const double* t, const double* y, const double* yprime, const double* delta,
               double* pd, const double* cj, const double* h, const double* wt, double* rpar,
               std::int32_t* ipar);

}  // namespace quarbel_sim_meta::driver
